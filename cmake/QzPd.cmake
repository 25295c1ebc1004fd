# Pure Data externals: built natively when Debian's Pd headers (puredata-dev)
# are found.
if(NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
  find_path(QZ_PD_INCLUDE_DIR m_pd.h PATH_SUFFIXES pd DOC "Folder holding Pd's m_pd.h")
endif()
set(QZ_BUILD_PD_EXTERNALS OFF)
if(QZ_PD_INCLUDE_DIR)
  set(QZ_BUILD_PD_EXTERNALS ON)
endif()

# In a sanitizer build the externals are instrumented like everything else,
# but Debian's pd is not: the sanitizer runtimes must be in the process before
# anything that uses them, so the tests preload them into pd.
set(QZ_PD_PRELOAD "")
if(QZ_BUILD_PD_EXTERNALS AND QZ_SANITIZE)
  set(runtimes)
  foreach(sanitizer address undefined thread)
    if(QZ_SANITIZE MATCHES "${sanitizer}")
      list(APPEND runtimes ${sanitizer})
    endif()
  endforeach()
  list(TRANSFORM runtimes REPLACE "^address$" "libasan.so")
  list(TRANSFORM runtimes REPLACE "^undefined$" "libubsan.so")
  list(TRANSFORM runtimes REPLACE "^thread$" "libtsan.so")
  foreach(runtime ${runtimes})
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND QZ_PD_PRELOAD ${path})
  endforeach()
  list(JOIN QZ_PD_PRELOAD ":" QZ_PD_PRELOAD)
endif()

# Where the Pd library folder is built: the externals and their help patches
# together, laid out as they are installed.
set(QZ_PD_LIBRARY_BUILD_DIR ${CMAKE_BINARY_DIR}/pd/quazelle)

# qz_pd_external(target class_name sources...): a Pd external, a shared library
# named after its class with Pd's extension for Linux, exporting only its
# setup routine. Pd's own names stay undefined: they are resolved against the
# running pd when it loads the file.
function(qz_pd_external target class_name)
  add_library(${target} MODULE ${ARGN})
  qz_warnings(${target})
  target_include_directories(${target} SYSTEM PRIVATE ${QZ_PD_INCLUDE_DIR})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${class_name}" SUFFIX ".pd_linux"
    LIBRARY_OUTPUT_DIRECTORY ${QZ_PD_LIBRARY_BUILD_DIR}
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # The static libraries linked in (the platform layer, the logic) keep their
  # names inside the file.
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
endfunction()
