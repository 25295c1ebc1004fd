/*
 * Acquires the section, then the view mapped from it, and undoes this in reverse, releasing
 * ownership while the header can still be written through the view.
 */
#include "qzmain/region_connection.h"

#include "platform/prefault.h"
#include "qzmain/audio_tap.h"

namespace qz::audio {

RegionConnection open_region_connection() {
  RegionConnection connection{platform::section_open(kSectionName, kSectionSize), nullptr};
  if (connection.section != nullptr) {
    connection.view = static_cast<AudioRegion*>(platform::section_map(connection.section, kSectionSize));
  }
  if (connection.view != nullptr) platform::prefault_writable(connection.view, kSectionSize);
  return connection;
}

// Call once per connection: neither pointer is reset here, so a second call would write through an
// unmapped view.
void close_region_connection(RegionConnection& connection, std::uint64_t token) {
  if (connection.view != nullptr) {
    release(connection.view, token);
    platform::section_unmap(connection.view, kSectionSize);
  }
  platform::section_close(connection.section);
}

}  // namespace qz::audio
