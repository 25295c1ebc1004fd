// qzmidisrc: the MIDI channel messages that qzmidi posts, as a live
// GStreamer source of audio/x-midi-event, one message a buffer, stamped with
// the time of the audio frame where each arrived.
#pragma once

#include <gst/base/gstpushsrc.h>

G_BEGIN_DECLS

#define GST_TYPE_QZ_MIDI_SRC (gst_qz_midi_src_get_type())
G_DECLARE_FINAL_TYPE(GstQzMidiSrc, gst_qz_midi_src, GST, QZ_MIDI_SRC, GstPushSrc)

// The buffer meta that names the qzmidi port (1 to 8) a message came from:
// gst_buffer_get_custom_meta(buffer, QZ_MIDI_PORT_META), field "port" (int)
// of its structure.
#define QZ_MIDI_PORT_META "QzMidiPortMeta"

G_END_DECLS
