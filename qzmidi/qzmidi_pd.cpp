// The Pd external qzmidi: one inlet of numbers (raw MIDI bytes, one per
// float), no outlets, creation argument port 1 to 8. Class setup and Pd's
// callbacks; the parsing and posting live in midi_tap.cpp, shared with the
// Max glue.
#include <atomic>
#include <cstdint>
#include <optional>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "pd/pd_glue.h"
#include "platform/clock.h"
#include "platform/section.h"
#include "qzmidi/midi_tap.h"
#include "qzmidi/whole_number.h"

using qz::pd::as_method;
using qz::pd::as_new;

namespace {

constexpr char kUnavailableMessage[] = "Quazelle MIDI capture unavailable. Musical output unchanged.";

// The object record. Pd allocates it zero-filled and places its header first.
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

// The port if `argument` is a whole number from 1 to 8. A missing argument
// reaches us as 0 and is refused like any other.
std::optional<std::int32_t> port_of(t_floatarg argument) {
  const std::optional<std::int64_t> port = qz::midi::whole_number(static_cast<double>(argument));
  if (!port || *port < qz::midi::kFirstPort || *port > qz::midi::kLastPort) return std::nullopt;
  return static_cast<std::int32_t>(*port);
}

void* qzmidi_new(t_floatarg argument) {
  // No object and no message of ours: a wrong port is the patch's matter
  // (Pd itself marks the box it could not create).
  const std::optional<std::int32_t> port = port_of(argument);
  if (!port) return nullptr;
  auto* x = reinterpret_cast<t_qzmidi*>(pd_new(qzmidi_class));
  x->port = *port;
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
  if (x->midi_view == nullptr || x->audio_view == nullptr) pd_error(x, "%s", kUnavailableMessage);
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

// One byte per number. A number with a fraction is ignored like a value
// outside 0 to 247: it changes nothing, not even a message in progress.
void qzmidi_float(t_qzmidi* x, t_floatarg value) {
  const std::optional<std::int64_t> byte = qz::midi::whole_number(static_cast<double>(value));
  if (!byte) return;
  qz::midi::receive_int(x->parser, x->port, *byte, x->audio_view, x->midi_view, qz::platform::tick_ms);
}

}  // namespace

QZ_PD_SETUP qzmidi_setup() {
  t_class* c = class_new(gensym("qzmidi"), as_new(qzmidi_new), as_method(qzmidi_free), sizeof(t_qzmidi),
                         CLASS_DEFAULT, A_DEFFLOAT, A_NULL);
  class_addfloat(c, as_method(qzmidi_float));
  qzmidi_class = c;
}
