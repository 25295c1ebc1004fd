// The Pd external qzmain~: two signal inlets (left, right), no outlets, no
// creation arguments. Class setup and Pd's callbacks; the protocol of the
// audio bridge region lives in audio_tap.cpp, shared with the Max glue.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge/audio_region.h"
#include "pd/pd_glue.h"
#include "platform/clock.h"
#include "qzmain/audio_tap.h"
#include "qzmain/region_connection.h"

using qz::pd::as_method;
using qz::pd::as_new;

namespace {

// Pd hands a perform routine its arguments as one array: the routine itself,
// then what dsp_add was given.
constexpr int kPerformArguments = 4;  // object, left, right, frame count

// The object record. Pd allocates it zero-filled and places its header first.
struct t_qzmain {
  t_object ob;
  t_float main_inlet_scalar;           // what the main signal inlet reads with nothing connected
  qz::audio::RegionConnection region;  // section handle and view, each null if missing
  std::uint64_t token;                 // this instance's owner token, never 0
  std::int64_t sample_rate;            // Hz, rounded; 0 until the first dsp
  std::int64_t frame_total;            // frames processed while owning the region
};

t_class* qzmain_class = nullptr;

void* qzmain_new() {
  auto* x = reinterpret_cast<t_qzmain*>(pd_new(qzmain_class));
  // The main signal inlet comes with the class; the right one is made here.
  inlet_new(&x->ob, &x->ob.ob_pd, &s_signal, &s_signal);
  x->main_inlet_scalar = 0;
  x->sample_rate = 0;
  x->frame_total = 0;
  x->token = qz::audio::make_token(qz::platform::high_resolution_counter(), qz::platform::process_id());

  qz::platform::SectionRefusal why = qz::platform::SectionRefusal::kNone;
  x->region = qz::audio::open_region_connection(&why);
  if (!qz::audio::complete(x->region)) {
    // Pd's console has room for the reason and the fix, which Max's one
    // fixed message leaves to the reader library's detail and qzstat.
    const std::string reason = qz::audio::connection_failure_reason(x->region, why);
    pd_error(x, "%s %s", qz::audio::kConnectionMessage, reason.c_str());
  }
  return x;
}

// Pd takes an object out of the signal chain (it stops and rebuilds the
// chain around a deletion) before it calls this, and runs the chain on the
// same thread: no perform call can be running or follow.
void qzmain_free(t_qzmain* x) {
  qz::audio::close_region_connection(x->region, x->token);
}

t_int* qzmain_perform(t_int* w) {
  auto* x = reinterpret_cast<t_qzmain*>(w[1]);
  const t_sample* const ins[2] = {reinterpret_cast<t_sample*>(w[2]), reinterpret_cast<t_sample*>(w[3])};
  qz::audio::perform_block(x->region.view, x->token, x->sample_rate, x->frame_total, qz::platform::tick_ms, ins, 2,
                           static_cast<std::int64_t>(w[4]));
  return w + kPerformArguments + 1;
}

void qzmain_dsp(t_qzmain* x, t_signal** sp) {
  // Rounded to the nearest whole Hz, halves up, as the region stores it.
  x->sample_rate = static_cast<std::int64_t>(static_cast<double>(sp[0]->s_sr) + 0.5);
  dsp_add(qzmain_perform, kPerformArguments, reinterpret_cast<t_int>(x), reinterpret_cast<t_int>(sp[0]->s_vec),
          reinterpret_cast<t_int>(sp[1]->s_vec), static_cast<t_int>(sp[0]->s_n));
}

}  // namespace

QZ_PD_SETUP qzmain_tilde_setup() {
  t_class* c = class_new(gensym("qzmain~"), as_new(qzmain_new), as_method(qzmain_free), sizeof(t_qzmain),
                         CLASS_DEFAULT, A_NULL);
  class_domainsignalin(c, static_cast<int>(offsetof(t_qzmain, main_inlet_scalar)));
  class_addmethod(c, as_method(qzmain_dsp), gensym("dsp"), A_CANT, A_NULL);
  qzmain_class = c;
}
