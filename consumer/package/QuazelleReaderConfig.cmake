# find_package(QuazelleReader) gives QuazelleReader::reader (the shared
# library) and, for GCC-style toolchains, QuazelleReader::reader_static;
# both carry the include folder of <quazelle/reader.h>.
#
# A Windows consumer built with Visual Studio or with clang against the MSVC
# runtime (clang-cl, clang --target=x86_64-pc-windows-msvc) links the DLL
# through quazelle_reader.lib, the import library in its linker's format,
# and takes no flag of the GNU toolchain the library was built with. Its C++
# runtime is not the one inside libquazelle_reader.a, so it gets no static
# target.
set(_qzr_msvc_abi FALSE)
foreach(_qzr_lang C CXX)
  if(CMAKE_${_qzr_lang}_COMPILER_ID STREQUAL "MSVC" OR CMAKE_${_qzr_lang}_SIMULATE_ID STREQUAL "MSVC")
    set(_qzr_msvc_abi TRUE)
  endif()
endforeach()
if(_qzr_msvc_abi AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/QuazelleReaderMsvcTargets.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/QuazelleReaderMsvcTargets.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/QuazelleReaderTargets.cmake)
endif()
unset(_qzr_msvc_abi)
unset(_qzr_lang)
