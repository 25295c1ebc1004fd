# cmake -DTOOL=nm|objdump -DPROGRAM=... -DFILE=... -DHEADER=... -P check-exports.cmake
# Fails unless the names FILE exports are exactly the functions HEADER
# declares with QZR_API: none missing (a consumer would fail to link or
# load), none extra (an internal name a consumer could bind to by mistake).
# Natively the dynamic symbol table (nm -D), for a DLL its export table
# (objdump -p).
cmake_minimum_required(VERSION 3.25)
foreach(var TOOL PROGRAM FILE HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check-exports: ${var} is not set")
  endif()
endforeach()

file(READ ${HEADER} header)
string(REGEX MATCHALL "QZR_API[^;(]*[ *](qzr_[a-z0-9_]+)\\(" declarations "${header}")
set(declared "")
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "(qzr_[a-z0-9_]+)\\($" _ "${declaration}")
  list(APPEND declared ${CMAKE_MATCH_1})
endforeach()
if(NOT declared)
  message(FATAL_ERROR "check-exports: ${HEADER} declares no QZR_API function: the header was not understood")
endif()

# names(out dump line_regex name_regex): the name (group 1 of name_regex) of
# every line of the dump that line_regex matches.
function(names out dump line_regex name_regex)
  string(REGEX MATCHALL "${line_regex}" lines "${dump}")
  set(found "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "${name_regex}" "\\1" name "${line}")
    list(APPEND found ${name})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

if(TOOL STREQUAL "nm")
  execute_process(COMMAND ${PROGRAM} -D --defined-only --format=posix ${FILE}
    OUTPUT_VARIABLE dump ERROR_VARIABLE dump_error RESULT_VARIABLE rc)
  # "name type value size", one a line.
  names(exported "${dump}" "(^|\n)[^ \n]+ [A-Za-z]" "^\n?([^ ]+) .*")
else()
  execute_process(COMMAND ${PROGRAM} -p ${FILE} OUTPUT_VARIABLE dump ERROR_VARIABLE dump_error RESULT_VARIABLE rc)
  # The names are the lines "\t[   3] qzr_version" of the name pointer
  # table, which runs from its heading to the next empty line.
  string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
  set(table "")
  if(start GREATER_EQUAL 0)
    string(SUBSTRING "${dump}" ${start} -1 table)
    string(FIND "${table}" "\n\n" end)
    string(SUBSTRING "${table}" 0 ${end} table)
  endif()
  names(exported "${table}" "\n\t\\[ *[0-9]+\\] [^\r\n]+" ".*\\] ([^ ]+)$")
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check-exports: ${PROGRAM} failed on ${FILE}: ${dump_error}")
endif()

set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${declared})
list(LENGTH declared declared_count)
if(missing OR extra)
  list(JOIN missing ", " missing)
  list(JOIN extra ", " extra)
  message(FATAL_ERROR "check-exports: ${FILE} does not export exactly the ${declared_count} functions of "
    "${HEADER}.\n  missing: ${missing}\n  extra: ${extra}")
endif()
message(STATUS "${FILE} exports exactly the ${declared_count} functions of ${HEADER}")
