# cmake -DLINKER_DEF=... -DDLL_NAME=... -DDEF=... -DLIB=... -DDLLTOOL=... -P visual-studio-lib.cmake
# Turns the exports the linker wrote while it made the DLL (--output-def)
# into the .def file a Visual Studio user may keep (LIBRARY line, names only:
# a program binds by name, so the ordinals are ours to change) and makes from
# it the import library in the format the Visual Studio linker reads.
cmake_minimum_required(VERSION 3.25)
foreach(var LINKER_DEF DLL_NAME DEF LIB DLLTOOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "visual-studio-lib: ${var} is not set")
  endif()
endforeach()

file(STRINGS ${LINKER_DEF} lines)
set(names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)([ \t]+@[0-9]+)?[ \t]*$")
    list(APPEND names ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT names)
  message(FATAL_ERROR "visual-studio-lib: ${LINKER_DEF} lists no exports: the linker's file was not understood")
endif()
list(SORT names)
list(JOIN names "\n  " body)
file(WRITE ${DEF}.new "LIBRARY ${DLL_NAME}\nEXPORTS\n  ${body}\n")
file(RENAME ${DEF}.new ${DEF})
execute_process(COMMAND ${DLLTOOL} -m i386:x86-64 -d ${DEF} -l ${LIB}
  RESULT_VARIABLE result ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  file(REMOVE ${LIB})
  message(FATAL_ERROR "visual-studio-lib: ${DLLTOOL} could not make ${LIB} from ${DEF}: ${error}")
endif()
