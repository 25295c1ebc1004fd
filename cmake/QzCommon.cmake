# Settings shared by every target of ours (not by third-party code such as
# GoogleTest built from source for the Windows preset).

# qz_warnings(target): our code builds warning-free, and stays so.
function(qz_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wconversion -Wsign-conversion -Werror)
endfunction()

if(QZ_SANITIZE)
  add_compile_options(-fsanitize=${QZ_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QZ_SANITIZE})
endif()

if(WIN32 AND CMAKE_CROSSCOMPILING)
  # Tests of Windows binaries run under Wine, in a prefix of this build tree.
  set(QZ_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/wine-run.sh)
endif()

# qz_plugin(target sources...): a Max external, a shared library named exactly
# after its class with the host's extension and no "lib" prefix, exporting
# ext_main and linked against the host (ours, or the vendor's import libraries).
function(qz_plugin target class_name)
  add_library(${target} MODULE ${ARGN})
  qz_warnings(${target})
  target_link_libraries(${target} PRIVATE qz_max_api)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${class_name}"
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden)
  if(WIN32)
    set_target_properties(${target} PROPERTIES SUFFIX ".mxe64")
  else()
    set_target_properties(${target} PROPERTIES SUFFIX ".so")
    # Export ext_main only: the names of the static libraries linked in stay
    # inside the plug-in, so that two plug-ins in one host never bind to
    # each other's copies (both carry the platform layer, for one).
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  endif()
  # A Windows plug-in imports system DLLs and the host's only.
  if(COMMAND qz_check_imports)
    qz_check_imports(${target} ALLOW qzhost.dll)
  endif()
endfunction()
