# cmake -DOBJDUMP=... -DFILE=... -DALLOWED=a.dll,b.dll,... -P check-imports.cmake
# Fails unless every DLL that FILE imports is allowed (see CheckImports.cmake).
cmake_minimum_required(VERSION 3.25)
foreach(var OBJDUMP FILE ALLOWED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check-imports: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${FILE} OUTPUT_VARIABLE dump ERROR_VARIABLE dump_error RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check-imports: ${OBJDUMP} -p ${FILE} failed: ${dump_error}")
endif()

string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
if(NOT lines)
  # Every Windows binary imports at least the kernel; no import table read
  # means objdump's output was not understood, not that all is well.
  message(FATAL_ERROR "check-imports: found no imported DLL in ${FILE}")
endif()

string(TOLOWER "${ALLOWED}" allowed)
string(REPLACE "," ";" allowed "${allowed}")
set(refused "")
set(imports "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  list(APPEND imports "${dll}")
  string(TOLOWER "${dll}" key)
  if(NOT key IN_LIST allowed AND NOT key MATCHES "^api-ms-win-")
    list(APPEND refused "${dll}")
  endif()
endforeach()

list(JOIN imports ", " imports_text)
if(refused)
  foreach(dll IN LISTS refused)
    message("${FILE} imports ${dll}, which is neither a system DLL nor allowed")
  endforeach()
  message(FATAL_ERROR "check-imports: ${FILE} imports ${imports_text}")
endif()
message(STATUS "${FILE} imports ${imports_text}")
