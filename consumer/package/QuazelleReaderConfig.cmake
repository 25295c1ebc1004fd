# find_package(QuazelleReader) gives QuazelleReader::reader (the shared
# library) and QuazelleReader::reader_static; both carry the include folder
# of <quazelle/reader.h>.
include(${CMAKE_CURRENT_LIST_DIR}/QuazelleReaderTargets.cmake)
