// The plug-in quazelle: registers qzaudiosrc and qzmidisrc and the debug
// category they share.
#include <gst/gst.h>

#include "gst/qzaudiosrc.h"
#include "gst/qzmidisrc.h"
#include "gst/quazelle_debug.h"

// Defines the category that the elements log to and the entry point GStreamer calls on loading,
// which initialises the category before any element can use it.
GST_DEBUG_CATEGORY(qz_gst_debug);

namespace {

gboolean plugin_init(GstPlugin* plugin) {
  GST_DEBUG_CATEGORY_INIT(qz_gst_debug, "quazelle", 0, "Quazelle audio and MIDI sources");
  // Rank NONE keeps autoplugging from choosing these sources, so pipelines must name them.
  return gst_element_register(plugin, "qzaudiosrc", GST_RANK_NONE, GST_TYPE_QZ_AUDIO_SRC) &&
         gst_element_register(plugin, "qzmidisrc", GST_RANK_NONE, GST_TYPE_QZ_MIDI_SRC);
}

}  // namespace

// GST_PLUGIN_DEFINE reads PACKAGE, so it must be defined first.
#define PACKAGE "quazelle"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, quazelle,
                  "Max audio and MIDI from the Quazelle taps (qzmain~, qzmidi) as live sources", plugin_init,
                  QZ_VERSION_TEXT, "MIT", "Quazelle", QZ_GST_ORIGIN)
