# Settings shared by every target of ours (not by third-party code such as
# GoogleTest built from source for the Windows preset).

# qz_warnings(target): our code builds warning-free, and stays so.
function(qz_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wconversion -Wsign-conversion -Werror)
endfunction()

# Debug info (and __FILE__) name our files relative to the checkout, not by
# the build machine's folders: a debugger is pointed at the sources with
# `directory`, and a release carries no path of the machine that made it.
# The build folder's own files (generated headers) are named below build/.
# GCC and clang try the prefix given last first.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/)
if(NOT WIN32)
  # Every ELF file carries a build id: the symbols ZIP is laid out by it.
  add_link_options(-Wl,--build-id=sha1)
endif()

if(QZ_SANITIZE)
  add_compile_options(-fsanitize=${QZ_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QZ_SANITIZE})
endif()

if(WIN32 AND CMAKE_CROSSCOMPILING)
  # Tests of Windows binaries run under Wine, in a prefix of this build tree.
  set(QZ_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/wine-run.sh)
endif()

# qz_plugin(target class_name HOST library... SOURCES files...): a Max external,
# a shared library named exactly after its class with the host's extension
# and no "lib" prefix, exporting ext_main only and linked against the host
# (our stand-in's MaxAPI and MaxAudio, or the vendor's import libraries).
# HOST names the host libraries the plug-in calls into: on Windows it imports
# exactly those (<library>.dll), the C runtime and the kernel, as the vendor's
# own build of it does, and a test says so.
function(qz_plugin target class_name)
  cmake_parse_arguments(ARG "" "" "HOST;SOURCES" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  qz_warnings(${target})
  target_link_libraries(${target} PRIVATE qz_max_api)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${class_name}"
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden)
  if(WIN32)
    set_target_properties(${target} PROPERTIES SUFFIX ".mxe64")
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/host/plugin_dll_main.cpp)
  else()
    set_target_properties(${target} PROPERTIES SUFFIX ".so")
    # Export ext_main only: the names of the static libraries linked in stay
    # inside the plug-in, so that two plug-ins in one host never bind to
    # each other's copies (both carry the platform layer, for one).
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  endif()
  if(COMMAND qz_check_imports)
    set(host_dlls "")
    set(host_targets "")
    foreach(library IN LISTS ARG_HOST)
      list(APPEND host_dlls ${library}.dll)
      if(TARGET ${library})
        list(APPEND host_targets ${library})
      endif()
    endforeach()
    qz_check_imports(${target} ONLY KERNEL32.dll msvcrt.dll ${host_dlls} EXPORTS ext_main HOSTS ${host_targets})
  endif()
endfunction()

# qz_package_support(target): a program that goes into the Max package's
# support/ folder beside the plug-ins (Windows builds only; see package/).
function(qz_package_support target)
  if(WIN32)
    set_property(GLOBAL APPEND PROPERTY QZ_PACKAGE_SUPPORT_TARGETS ${target})
  endif()
endfunction()

# qz_version: the generated header qz_version.h (QZ_VERSION_STRING and its
# parts), for every program that says its version.
configure_file(${CMAKE_CURRENT_LIST_DIR}/qz_version.h.in ${CMAKE_BINARY_DIR}/generated/qz_version.h @ONLY)
add_library(qz_version INTERFACE)
target_include_directories(qz_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
