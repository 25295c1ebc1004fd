// What the C interface's waits (reader_waits.cpp) take from the handles,
// whose insides only reader_c_interface.cpp knows.
#pragma once

#include "quazelle/reader.h"

namespace qz::consumer {

// A snapshot of the audio header of the regions that `reader` (not null)
// keeps mapped, refused as qzr_audio_header_snapshot refuses one.
qzr_status audio_reader_header_snapshot(const qzr_audio_reader* reader, qzr_audio_header* header);

}  // namespace qz::consumer
