# cmake -P system_dlls.cmake: prints (to stderr) the system DLLs any of our
# Windows binaries may import, comma-separated, as CheckImports.cmake lists them.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/CheckImports.cmake)
list(JOIN QZ_SYSTEM_DLLS "," dlls)
message("${dlls}")
