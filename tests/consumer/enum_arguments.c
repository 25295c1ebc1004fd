/* Calls with enumerated arguments that are none of their values, made from
 * C, where an enumeration is an int and any int may be passed: in C++ the
 * caller could not even form such an argument without undefined behaviour. */
#include "quazelle/reader.h"

qzr_status qzr_test_open_with_mode(int mode, qzr_regions** regions, char* detail, size_t detail_size) {
  return qzr_regions_open((qzr_open_mode)mode, regions, detail, detail_size);
}

const char* qzr_test_status_message(int status) { return qzr_status_message((qzr_status)status); }
