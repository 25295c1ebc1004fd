/*
 * Connects a MIDI tap to two named memory sections, counts it on its port, explains a failed
 * connection and undoes it all again. Opening never stops at a failure: each section and view is
 * tried on its own and left null if refused, so the result may be partial. The failure text and
 * the closing code both work from those nulls.
 */
#include "qzmidi/region_connections.h"

#include <atomic>

namespace qz::midi {

namespace {

std::atomic<std::int64_t>& port_count(MidiRegion* region, std::int32_t port) {
  // Ports count from kFirstPort and slots from 0; nothing here checks the range, so callers must
  // pass a valid port.
  return region->header.port_count[port - kFirstPort];
}

}  // namespace

RegionConnections open_region_connections(std::int32_t port, ConnectionRefusals* why) {
  RegionConnections c{platform::section_open(kSectionName, kSectionSize, why ? &why->midi : nullptr),
                      platform::section_open(audio::kSectionName, audio::kSectionSize, why ? &why->audio : nullptr),
                      nullptr, nullptr};
  if (c.midi_section != nullptr) {
    c.midi_view = static_cast<MidiRegion*>(platform::section_map(c.midi_section, kSectionSize));
  }
  // Of the audio region only the header words up to frame total are read.
  if (c.audio_section != nullptr) {
    c.audio_view = static_cast<audio::AudioHeader*>(platform::section_map(c.audio_section, audio::kMidiHeaderPrefix));
  }
  // Every tap writes the magic, whoever created the region, so the consumer
  // can tell a region some tap has mapped from one that is only zeros.
  if (c.midi_view != nullptr) {
    c.midi_view->header.magic.exchange(kMagic);
    // Counted even when the audio side failed, since closing uncounts on the MIDI view alone.
    port_count(c.midi_view, port).fetch_add(1);
  }
  return c;
}

bool complete(const RegionConnections& connections) {
  return connections.midi_view != nullptr && connections.audio_view != nullptr;
}

std::string connections_failure_reason(const RegionConnections& connections, const ConnectionRefusals& why) {
  const struct {
    const platform::Section* section;
    const void* view;
    platform::SectionRefusal refusal;
    const char* name;
    std::size_t size;
  } parts[] = {
      {connections.midi_section, connections.midi_view, why.midi, kSectionName, kSectionSize},
      {connections.audio_section, connections.audio_view, why.audio, audio::kSectionName, audio::kSectionSize},
  };
  for (const auto& part : parts) {
    // Tested before the view, because a section that never opened leaves its view null too.
    if (part.section == nullptr) {
      return "The region " + platform::section_failure_text(part.refusal, part.name, part.size);
    }
    if (part.view == nullptr) {
      return "The region " + platform::section_object_text(part.name) + " cannot be mapped: the system refused it";
    }
  }
  return {};
}

void close_region_connections(RegionConnections& connections, std::int32_t port) {
  if (connections.midi_view != nullptr) {
    // Must precede the unmap, as the counter lives in the view. The pointers are not cleared, so
    // close once per open, with the same port.
    port_count(connections.midi_view, port).fetch_sub(1);
    platform::section_unmap(connections.midi_view, kSectionSize);
  }
  if (connections.audio_view != nullptr) platform::section_unmap(connections.audio_view, audio::kMidiHeaderPrefix);
  platform::section_close(connections.midi_section);
  platform::section_close(connections.audio_section);
}

}  // namespace qz::midi
