# Checking what a built Windows binary imports.
#
# The runtime is linked statically (-static in the toolchain file), so that a
# user installs one file: an .exe, .dll or .mxe64 of ours may import system
# DLLs and, for a plug-in, its host's, nothing else. A stray libstdc++-6.dll,
# libgcc_s_seh-1.dll or libwinpthread-1.dll import would load on our machines
# (Wine finds the mingw ones) and fail on a user's.
#
# qz_check_imports(target [ALLOW dll...] [TEST_NAME name])
#   Adds the CTest test imports_<target> (or `name`), Windows builds only: it
#   reads the built file's import table with x86_64-w64-mingw32-objdump -p and
#   fails on any DLL that is neither in QZ_SYSTEM_DLLS nor in ALLOW (names
#   compare without regard to case). Plug-ins: ALLOW qzhost.dll, the stand-in
#   host they link. Does nothing in native builds.
#
#   qz_check_imports(qzcam)
#   qz_check_imports(qzmain_plugin ALLOW qzhost.dll)

# The system DLLs any of our binaries may import: the C runtime and the
# kernel, and the system libraries of the COM backend and Windows itself.
# api-ms-win-* API sets are allowed as a family.
set(QZ_SYSTEM_DLLS
  KERNEL32.dll ntdll.dll msvcrt.dll ucrtbase.dll
  ADVAPI32.dll USER32.dll GDI32.dll SHELL32.dll ole32.dll oleaut32.dll bcrypt.dll)

set(QZ_CHECK_IMPORTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check-imports.cmake)

if(WIN32 AND CMAKE_CROSSCOMPILING)
  find_program(QZ_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
endif()

function(qz_check_imports target)
  if(NOT (WIN32 AND CMAKE_CROSSCOMPILING))
    return()
  endif()
  cmake_parse_arguments(ARG "" "TEST_NAME" "ALLOW" ${ARGN})
  if(NOT ARG_TEST_NAME)
    set(ARG_TEST_NAME imports_${target})
  endif()
  # Lists travel comma-separated: a ";" would split the test's argument.
  set(allowed ${QZ_SYSTEM_DLLS} ${ARG_ALLOW})
  list(JOIN allowed "," allowed)
  add_test(NAME ${ARG_TEST_NAME}
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${QZ_OBJDUMP} -DFILE=$<TARGET_FILE:${target}>
      -DALLOWED=${allowed} -P ${QZ_CHECK_IMPORTS_SCRIPT})
  set_tests_properties(${ARG_TEST_NAME} PROPERTIES TIMEOUT 60)
endfunction()
