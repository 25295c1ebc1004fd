// The Max external qzmain~: two signal inlets (left, right), no outlets, no
// creation arguments. Registration and the host's callbacks; the protocol of
// the audio bridge region lives in audio_tap.cpp.
#include <cstdint>
#include <type_traits>

#include "bridge/audio_region.h"
#include "host/host_abi.h"
#include "host/max_api.h"
#include "host/method_cast.h"
#include "platform/clock.h"
#include "qzmain/audio_tap.h"
#include "qzmain/region_connection.h"

using qz::host::as_method;

namespace {

constexpr long kSignalInlets = 2;

// The object record. The host allocates it and places its own header first.
struct t_qzmain {
  t_pxobject ob;
  qz::audio::RegionConnection region;  // section handle and view, each null if missing
  std::uint64_t token;                 // this instance's owner token, never 0
  std::int64_t sample_rate;            // Hz, rounded; 0 until the first dsp64
  std::int64_t frame_total;            // frames processed while owning the region
};

t_class* qzmain_class = nullptr;

t_qzmain* as_qzmain(void* object) { return static_cast<t_qzmain*>(object); }

void* qzmain_new() {
  auto* x = as_qzmain(object_alloc(qzmain_class));
  if (x == nullptr) return nullptr;
  z_dsp_setup(&x->ob, kSignalInlets);
  x->sample_rate = 0;
  x->frame_total = 0;
  x->token = qz::audio::make_token(qz::platform::high_resolution_counter(), qz::platform::process_id());

  x->region = qz::audio::open_region_connection();
  if (!qz::audio::complete(x->region)) object_error(&x->ob.z_ob, qz::audio::kConnectionMessage);
  return x;
}

void qzmain_free(void* object) {
  t_qzmain* x = as_qzmain(object);
  // Out of the signal chain first: no perform call may run past this point.
  z_dsp_free(&x->ob);
  qz::audio::close_region_connection(x->region, x->token);
}

void qzmain_perform64(t_object* object, t_object* /*dsp64*/, double** ins, long numins, double** /*outs*/,
                      long /*numouts*/, long sampleframes, long /*flags*/, void* /*userparam*/) {
  t_qzmain* x = as_qzmain(object);
  qz::audio::perform_block(x->region.view, x->token, x->sample_rate, x->frame_total, qz::platform::tick_ms, ins,
                           numins, sampleframes);
}

void qzmain_dsp64(t_object* object, t_object* dsp64, short* /*count*/, double samplerate, long /*maxvectorsize*/,
                  long /*flags*/) {
  t_qzmain* x = as_qzmain(object);
  // Rounded to the nearest whole Hz, halves up, as the region stores it.
  x->sample_rate = static_cast<std::int64_t>(samplerate + 0.5);
  dsp_add64(dsp64, object, qzmain_perform64, 0, nullptr);
}

// The host calls dsp64 through the method it was registered as, so no
// compiler sees the call: the routine's type is checked here, against the
// host's, with whichever header this is built.
static_assert(std::is_same_v<decltype(&qzmain_dsp64), qz::host::abi::Dsp64Routine<t_object>>);

}  // namespace

QZ_PLUGIN_EXPORT void ext_main(void* /*r*/) {
  t_class* c = class_new("qzmain~", as_method(qzmain_new), as_method(qzmain_free),
                         static_cast<long>(sizeof(t_qzmain)), nullptr, 0);
  class_addmethod(c, as_method(qzmain_dsp64), "dsp64", A_CANT, 0);
  class_dspinit(c);
  class_register(gensym("box"), c);
  qzmain_class = c;
}
