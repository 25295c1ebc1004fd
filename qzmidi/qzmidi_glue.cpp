// The Max external qzmidi: one inlet of integers (raw MIDI bytes), no
// outlets, creation argument port 1 to 8. Registration and the host's
// callbacks; the parsing and posting live in midi_tap.cpp.
#include <atomic>
#include <cstdint>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "host/max_api.h"
#include "host/method_cast.h"
#include "platform/clock.h"
#include "platform/section.h"
#include "qzmidi/midi_tap.h"

using qz::host::as_method;

namespace {

constexpr char kUnavailableMessage[] = "Quazelle MIDI capture unavailable. Musical output unchanged.";

// The object record. The host allocates it and places its own header first.
struct t_qzmidi {
  t_object ob;
  qz::platform::Section* midi_section;  // null if it could not be opened
  qz::platform::Section* audio_section;
  qz::midi::MidiRegion* midi_view;       // the whole MIDI region, or null
  qz::audio::AudioHeader* audio_view;    // the audio header prefix only, or null
  std::int32_t port;                     // 1..8, carried in every message
  qz::midi::ByteParser parser;           // running status, first data, first data pending
};

t_class* qzmidi_class = nullptr;

std::atomic<std::int64_t>& port_count(qz::midi::MidiRegion* region, std::int32_t port) {
  return region->header.port_count[port - qz::midi::kFirstPort];
}

void* qzmidi_new(t_atom_long port) {
  // One unsigned comparison refuses 0, negative ports and ports above 8.
  // No object, no host call, no message: a wrong port is the patch's matter.
  constexpr auto kPortSpan = static_cast<std::uint64_t>(qz::midi::kLastPort - qz::midi::kFirstPort);
  if (static_cast<std::uint64_t>(port) - static_cast<std::uint64_t>(qz::midi::kFirstPort) > kPortSpan) {
    return nullptr;
  }
  auto* x = static_cast<t_qzmidi*>(object_alloc(qzmidi_class));
  if (x == nullptr) return nullptr;
  x->port = static_cast<std::int32_t>(port);
  x->parser = qz::midi::ByteParser{};

  x->midi_section = qz::platform::section_open(qz::midi::kSectionName, qz::midi::kSectionSize);
  x->audio_section = qz::platform::section_open(qz::audio::kSectionName, qz::audio::kSectionSize);
  x->midi_view = nullptr;
  x->audio_view = nullptr;
  if (x->midi_section != nullptr) {
    x->midi_view =
        static_cast<qz::midi::MidiRegion*>(qz::platform::section_map(x->midi_section, qz::midi::kSectionSize));
  }
  // Of the audio region only the header words up to frame total are read.
  if (x->audio_section != nullptr) {
    x->audio_view = static_cast<qz::audio::AudioHeader*>(
        qz::platform::section_map(x->audio_section, qz::audio::kMidiHeaderPrefix));
  }

  // Every tap writes the magic, whoever created the region, so the consumer
  // can tell a region some tap has mapped from one that is only zeros.
  if (x->midi_view != nullptr) {
    x->midi_view->header.magic.exchange(qz::midi::kMagic);
    port_count(x->midi_view, x->port).fetch_add(1);
  }
  if (x->midi_view == nullptr || x->audio_view == nullptr) object_error(&x->ob, kUnavailableMessage);
  return x;
}

void qzmidi_free(t_qzmidi* x) {
  // Views before handles.
  if (x->midi_view != nullptr) {
    port_count(x->midi_view, x->port).fetch_sub(1);
    qz::platform::section_unmap(x->midi_view, qz::midi::kSectionSize);
  }
  if (x->audio_view != nullptr) qz::platform::section_unmap(x->audio_view, qz::audio::kMidiHeaderPrefix);
  qz::platform::section_close(x->midi_section);
  qz::platform::section_close(x->audio_section);
}

// Real-time: runs on whichever thread delivers the integer.
void qzmidi_int(t_qzmidi* x, t_atom_long value) {
  qz::midi::receive_int(x->parser, x->port, static_cast<std::int64_t>(value), x->audio_view, x->midi_view,
                        qz::platform::tick_ms);
}

}  // namespace

QZ_PLUGIN_EXPORT void ext_main(void* /*r*/) {
  t_class* c = class_new("qzmidi", as_method(qzmidi_new), as_method(qzmidi_free),
                         static_cast<long>(sizeof(t_qzmidi)), nullptr, A_LONG, 0);
  qzmidi_class = c;
  class_addmethod(c, as_method(qzmidi_int), "int", A_LONG, 0);
  class_register(gensym("box"), c);
}
