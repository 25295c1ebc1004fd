// What a MIDI tap object holds of the two regions from its creation to its
// free, whichever host it runs in: the glue of each host keeps one in its
// object record and leaves opening and closing to these two routines.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "platform/section.h"

namespace qz::midi {

struct RegionConnections {
  platform::Section* midi_section;   // null if it could not be opened
  platform::Section* audio_section;
  MidiRegion* midi_view;             // the whole MIDI region, or null
  audio::AudioHeader* audio_view;    // the audio header prefix only, or null
};

// Why each section could not be had, for the console that says so.
struct ConnectionRefusals {
  platform::SectionRefusal midi = platform::SectionRefusal::kNone;
  platform::SectionRefusal audio = platform::SectionRefusal::kNone;
};

// Creates or opens the MIDI section, then the audio section, by name, and
// maps the whole MIDI region and the audio header's prefix. With the MIDI
// view in hand it writes the magic and counts the object on `port` (1 to 8).
// A member that could not be had is null; the object then never posts, and
// the caller reports that once, through its host.
// `why` (if given) receives why a section could not be had.
RegionConnections open_region_connections(std::int32_t port, ConnectionRefusals* why = nullptr);

bool complete(const RegionConnections& connections);

// Why the connections are not complete (the first that failed), and what to
// do, in one sentence for a console that may say more than the one fixed
// message (Pd's).
std::string connections_failure_reason(const RegionConnections& connections, const ConnectionRefusals& why);

// What each host's console shows, once per object, when the connections are
// not complete.
inline constexpr char kUnavailableMessage[] = "Quazelle MIDI capture unavailable. Musical output unchanged.";

// Uncounts the object on `port`, then unmaps the views before it closes the
// section handles.
void close_region_connections(RegionConnections& connections, std::int32_t port);

}  // namespace qz::midi
