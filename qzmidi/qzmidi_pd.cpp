// The Pd external qzmidi: one inlet of numbers (raw MIDI bytes, one per
// float), no outlets, creation argument port 1 to 8. Class setup and Pd's
// callbacks; the parsing and posting live in midi_tap.cpp, shared with the
// Max glue.
#include <cstdint>
#include <optional>
#include <string>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "pd/pd_glue.h"
#include "platform/clock.h"
#include "qzmidi/midi_tap.h"
#include "qzmidi/region_connections.h"
#include "qzmidi/whole_number.h"

using qz::pd::as_method;
using qz::pd::as_new;

namespace {

// The object record. Pd allocates it zero-filled and places its header first.
struct t_qzmidi {
  t_object ob;
  qz::midi::RegionConnections regions;  // section handles, MIDI view, audio header view
  std::int32_t port;                    // 1..8, carried in every message
  qz::midi::ByteParser parser;          // running status, first data, first data pending
};

t_class* qzmidi_class = nullptr;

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

  qz::midi::ConnectionRefusals why;
  x->regions = qz::midi::open_region_connections(x->port, &why);
  if (!qz::midi::complete(x->regions)) {
    // Pd's console has room for the reason and the fix, which Max's one
    // fixed message leaves to the reader library's detail and qzstat.
    const std::string reason = qz::midi::connections_failure_reason(x->regions, why);
    pd_error(x, "%s %s", qz::midi::kUnavailableMessage, reason.c_str());
  }
  return x;
}

void qzmidi_free(t_qzmidi* x) {
  qz::midi::close_region_connections(x->regions, x->port);
}

// One byte per number. A number with a fraction is ignored like a value
// outside 0 to 247: it changes nothing, not even a message in progress.
void qzmidi_float(t_qzmidi* x, t_floatarg value) {
  const std::optional<std::int64_t> byte = qz::midi::whole_number(static_cast<double>(value));
  if (!byte) return;
  qz::midi::receive_int(x->parser, x->port, *byte, x->regions.audio_view, x->regions.midi_view, qz::platform::tick_ms);
}

}  // namespace

QZ_PD_SETUP qzmidi_setup() {
  t_class* c = class_new(gensym("qzmidi"), as_new(qzmidi_new), as_method(qzmidi_free), sizeof(t_qzmidi),
                         CLASS_DEFAULT, A_DEFFLOAT, A_NULL);
  class_addfloat(c, as_method(qzmidi_float));
  qzmidi_class = c;
}
