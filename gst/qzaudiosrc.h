// qzaudiosrc: the audio that qzmain~ taps, as a live GStreamer source of
// 32-bit float stereo at the owner's sample rate, stamped with the time the
// producer published each buffer's first frame.
#pragma once

#include <gst/base/gstpushsrc.h>

G_BEGIN_DECLS

#define GST_TYPE_QZ_AUDIO_SRC (gst_qz_audio_src_get_type())
G_DECLARE_FINAL_TYPE(GstQzAudioSrc, gst_qz_audio_src, GST, QZ_AUDIO_SRC, GstPushSrc)

G_END_DECLS
