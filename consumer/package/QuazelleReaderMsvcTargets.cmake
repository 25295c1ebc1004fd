# QuazelleReader::reader for a consumer of the MSVC ABI (see
# QuazelleReaderConfig.cmake): the DLL, its Visual Studio import library and
# the header, relative to where this file lies (<prefix>/lib/cmake/QuazelleReader).
get_filename_component(_qzr_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET QuazelleReader::reader)
  add_library(QuazelleReader::reader SHARED IMPORTED)
  set_target_properties(QuazelleReader::reader PROPERTIES
    IMPORTED_LOCATION "${_qzr_prefix}/bin/quazelle_reader.dll"
    IMPORTED_IMPLIB "${_qzr_prefix}/lib/quazelle_reader.lib"
    INTERFACE_INCLUDE_DIRECTORIES "${_qzr_prefix}/include")
endif()
foreach(_qzr_file bin/quazelle_reader.dll lib/quazelle_reader.lib include/quazelle/reader.h)
  if(NOT EXISTS "${_qzr_prefix}/${_qzr_file}")
    set(${CMAKE_FIND_PACKAGE_NAME}_FOUND FALSE)
    set(${CMAKE_FIND_PACKAGE_NAME}_NOT_FOUND_MESSAGE "${_qzr_prefix}/${_qzr_file} is missing")
  endif()
endforeach()
unset(_qzr_file)
unset(_qzr_prefix)
