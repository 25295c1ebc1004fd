// What an audio tap object holds of the audio bridge region from its creation
// to its free, whichever host it runs in: the glue of each host keeps one in
// its object record and leaves opening and closing to these two routines.
#pragma once

#include <string>

#include "bridge/audio_region.h"
#include "platform/section.h"

namespace qz::audio {

struct RegionConnection {
  platform::Section* section;  // null if creating or opening it failed
  AudioRegion* view;           // the whole region, or null: the object is inert
};

// What each host's console shows, once per object, when the connection
// could not be had.
inline constexpr char kConnectionMessage[] = "Could not create a local Quazelle audio connection.";

inline bool complete(const RegionConnection& connection) {
  return connection.section != nullptr && connection.view != nullptr;
}

// Creates or opens the section by name and maps all of it. A member that
// could not be had is null; the caller reports the failure once, through its
// host. A view is made resident and writable before it is handed back, so
// that the audio thread takes none of a fresh mapping's page faults (no byte
// of the region changes, and failing that only costs those faults).
// `why` (if given) receives why the section could not be had.
RegionConnection open_region_connection(platform::SectionRefusal* why = nullptr);

// Why the connection is not complete, and what to do, in one sentence for a
// console that may say more than the one fixed message (Pd's); `why` as
// open_region_connection gave it.
std::string connection_failure_reason(const RegionConnection& connection, platform::SectionRefusal why);

// Gives the region up if `token` still owns it, then unmaps the view before
// it closes the section handle. The host must have taken the object out of
// its signal chain first: no perform call may run past this point.
void close_region_connection(RegionConnection& connection, std::uint64_t token);

}  // namespace qz::audio
