# Checking what a built Windows binary imports and exports (the rules and
# their reasons: cmake/check_imports.py).
#
# qz_check_imports(target [ALLOW dll...] [ONLY dll...] [EXPORTS name...]
#                  [HOSTS target...] [TEST_NAME name])
#   Adds the CTest test imports_<target> (or `name`), Windows builds only: it
#   reads the built file's tables with x86_64-w64-mingw32-objdump -p.
#   Without ONLY, every imported DLL must be in QZ_SYSTEM_DLLS or ALLOW; with
#   ONLY, the imported DLLs must be exactly those. EXPORTS: the export table
#   names exactly these. HOSTS: host library targets whose exports must cover
#   every name the file imports from them. DllMain is never imported. Does
#   nothing in native builds.
#
#   qz_check_imports(qzcam)
#   qz_check_imports(qzmidi_plugin ONLY KERNEL32.dll msvcrt.dll MaxAPI.dll EXPORTS ext_main)

# The system DLLs any of our binaries may import: the C runtime and the
# kernel, and the system libraries of the COM backend and Windows itself.
# api-ms-win-* API sets are allowed as a family.
set(QZ_SYSTEM_DLLS
  KERNEL32.dll ntdll.dll msvcrt.dll ucrtbase.dll
  ADVAPI32.dll USER32.dll GDI32.dll SHELL32.dll ole32.dll oleaut32.dll bcrypt.dll)

set(QZ_CHECK_IMPORTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_imports.py)

if(WIN32 AND CMAKE_CROSSCOMPILING)
  find_program(QZ_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
  # Debian's, which scripts/install-deps.sh installs, before any other on PATH.
  if(EXISTS /usr/bin/python3 AND NOT Python3_EXECUTABLE)
    set(Python3_EXECUTABLE /usr/bin/python3)
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()

function(qz_check_imports target)
  if(NOT (WIN32 AND CMAKE_CROSSCOMPILING))
    return()
  endif()
  cmake_parse_arguments(ARG "" "TEST_NAME" "ALLOW;ONLY;EXPORTS;HOSTS" ${ARGN})
  if(NOT ARG_TEST_NAME)
    set(ARG_TEST_NAME imports_${target})
  endif()
  # Lists travel comma-separated: a ";" would split the test's argument.
  if(ARG_ONLY)
    list(JOIN ARG_ONLY "," only)
    set(rule --only=${only})
  else()
    set(allowed ${QZ_SYSTEM_DLLS} ${ARG_ALLOW})
    list(JOIN allowed "," allowed)
    set(rule --allow=${allowed})
  endif()
  if(ARG_EXPORTS)
    list(JOIN ARG_EXPORTS "," exports)
    list(APPEND rule --exports=${exports})
  endif()
  foreach(host IN LISTS ARG_HOSTS)
    list(APPEND rule --host=$<TARGET_FILE:${host}>)
  endforeach()
  add_test(NAME ${ARG_TEST_NAME}
    COMMAND ${Python3_EXECUTABLE} ${QZ_CHECK_IMPORTS_SCRIPT} --objdump=${QZ_OBJDUMP} $<TARGET_FILE:${target}> ${rule})
  set_tests_properties(${ARG_TEST_NAME} PROPERTIES TIMEOUT 60)
endfunction()
