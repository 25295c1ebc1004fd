/*
 * Takes the audio region in two steps, section and then view, and undoes them in reverse; which
 * member is null records how far opening got, and both the failure text and the closing go by
 * that.
 */
#include "qzmain/region_connection.h"

#include "platform/prefault.h"
#include "qzmain/audio_tap.h"

namespace qz::audio {

RegionConnection open_region_connection(platform::SectionRefusal* why) {
  RegionConnection connection{platform::section_open(kSectionName, kSectionSize, why), nullptr};
  if (connection.section != nullptr) {
    connection.view = static_cast<AudioRegion*>(platform::section_map(connection.section, kSectionSize));
  }
  if (connection.view != nullptr) platform::prefault_writable(connection.view, kSectionSize);
  return connection;
}

std::string connection_failure_reason(const RegionConnection& connection, platform::SectionRefusal why) {
  // Call this only for an incomplete connection: with a section present it blames the mapping
  // without looking at the view.
  if (connection.section == nullptr) {
    return "The region " + platform::section_failure_text(why, kSectionName, kSectionSize);
  }
  return "The region " + platform::section_object_text(kSectionName) + " cannot be mapped: the system refused it";
}

void close_region_connection(RegionConnection& connection, std::uint64_t token) {
  if (connection.view != nullptr) {
    // Release works through the view, so it has to come before the unmap.
    release(connection.view, token);
    platform::section_unmap(connection.view, kSectionSize);
  }
  // Outside the test above, because a section whose mapping failed has no view but still holds a
  // handle to close.
  platform::section_close(connection.section);
}

}  // namespace qz::audio
