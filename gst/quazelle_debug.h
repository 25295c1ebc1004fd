// The plug-in's one debug category, "quazelle": GST_DEBUG=quazelle:5 shows
// what each element waits for and every turn of its stream.
#pragma once

#include <gst/gst.h>

GST_DEBUG_CATEGORY_EXTERN(qz_gst_debug);
#define GST_CAT_DEFAULT qz_gst_debug
