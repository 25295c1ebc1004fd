// The Max external qzmidi: one inlet of integers (raw MIDI bytes), no
// outlets, creation argument port 1 to 8. Registration and the host's
// callbacks; the parsing and posting live in midi_tap.cpp.
#include <cstdint>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "host/max_api.h"
#include "host/method_cast.h"
#include "platform/clock.h"
#include "qzmidi/midi_tap.h"
#include "qzmidi/region_connections.h"

using qz::host::as_method;

namespace {

// The object record. The host allocates it and places its own header first.
struct t_qzmidi {
  t_object ob;
  qz::midi::RegionConnections regions;  // section handles, MIDI view, audio header view
  std::int32_t port;                    // 1..8, carried in every message
  qz::midi::ByteParser parser;          // running status, first data, first data pending
};

t_class* qzmidi_class = nullptr;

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

  x->regions = qz::midi::open_region_connections(x->port);
  if (!qz::midi::complete(x->regions)) object_error(&x->ob, qz::midi::kUnavailableMessage);
  return x;
}

void qzmidi_free(t_qzmidi* x) {
  qz::midi::close_region_connections(x->regions, x->port);
}

// Real-time: runs on whichever thread delivers the integer.
void qzmidi_int(t_qzmidi* x, t_atom_long value) {
  qz::midi::receive_int(x->parser, x->port, static_cast<std::int64_t>(value), x->regions.audio_view,
                        x->regions.midi_view, qz::platform::tick_ms);
}

}  // namespace

QZ_PLUGIN_EXPORT void ext_main(void* /*r*/) {
  t_class* c = class_new("qzmidi", as_method(qzmidi_new), as_method(qzmidi_free),
                         static_cast<long>(sizeof(t_qzmidi)), nullptr, A_LONG, 0);
  qzmidi_class = c;
  class_addmethod(c, as_method(qzmidi_int), "int", A_LONG, 0);
  class_register(gensym("box"), c);
}
