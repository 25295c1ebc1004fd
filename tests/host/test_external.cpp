// A test-only plug-in, "qztest~", that proves the stand-in host's loader and
// calling conventions: each routine writes what it was given into its record
// (test_external.h), where the tests read it back. Built and loaded like the
// real plug-ins, natively and for Windows.
#include "tests/host/test_external.h"

#include <cstring>

#include "host/method_cast.h"

namespace {

using qz::host::as_method;
using qz::test::kTestExternalMaxInlets;
using qz::test::TestControlRecord;
using qz::test::TestSignalRecord;

t_class* signal_class = nullptr;
t_class* control_class = nullptr;

void* signal_new(t_atom_long inlets) {
  if (inlets < 0 || inlets > kTestExternalMaxInlets) return nullptr;
  auto* x = static_cast<TestSignalRecord*>(object_alloc(signal_class));
  if (x == nullptr) return nullptr;
  // The host fills a new record past its header with a pattern, as memory
  // fresh from an allocator may hold anything: every field starts here.
  TestSignalRecord fresh{};
  std::memcpy(reinterpret_cast<unsigned char*>(x) + sizeof(t_pxobject),
              reinterpret_cast<const unsigned char*>(&fresh) + sizeof(t_pxobject),
              sizeof(TestSignalRecord) - sizeof(t_pxobject));
  z_dsp_setup(&x->header, static_cast<long>(inlets));
  x->creation_arg = inlets;
  if (inlets == 0) object_error(&x->header.z_ob, "%s made with %lld signal inlets", "qztest~", static_cast<long long>(inlets));
  return x;
}

void signal_free(TestSignalRecord* x) { z_dsp_free(&x->header); }

void signal_int(TestSignalRecord* x, t_atom_long value) {
  ++x->ints_received;
  x->last_int = value;
}

void signal_perform(t_object* object, t_object* chain, double** ins, long numins, double** outs, long numouts,
                    long frames, long flags, void* userparam) {
  auto* x = reinterpret_cast<TestSignalRecord*>(object);
  ++x->perform_calls;
  x->perform_chain = chain;
  x->numins = numins;
  x->numouts = numouts;
  x->outs_null = outs == nullptr;
  x->frames = frames;
  x->perform_flags = flags;
  x->userparam = userparam;
  for (long i = 0; i < numins && i < kTestExternalMaxInlets; ++i)
    for (long k = 0; k < frames; ++k) x->input_sums[i] += ins[i][k];
}

void signal_dsp64(TestSignalRecord* x, t_object* chain, short* count, double sample_rate, long max_block_size,
                  long flags) {
  ++x->dsp_calls;
  x->dsp_chain = chain;
  for (t_atom_long i = 0; i < x->creation_arg; ++i) x->counts[i] = count[i];
  x->sample_rate = sample_rate;
  x->max_block_size = max_block_size;
  x->dsp_flags = flags;
  // The user parameter is the record's own address, so a test can tell it
  // was passed through and not made up.
  dsp_add64(chain, &x->header.z_ob, signal_perform, 0, x);
}

void* control_new() {
  auto* x = static_cast<TestControlRecord*>(object_alloc(control_class));
  if (x != nullptr) x->ints_received = 0;
  return x;
}

void control_free(TestControlRecord* x) {
  object_error(&x->header, "qztestctl freed after %lld integers", static_cast<long long>(x->ints_received));
}

void control_int(TestControlRecord* x, t_atom_long) { ++x->ints_received; }

}  // namespace

QZ_PLUGIN_EXPORT void ext_main(void*) {
  t_class* c = class_new("qztest~", as_method(signal_new), as_method(signal_free),
                         static_cast<long>(sizeof(TestSignalRecord)), nullptr, A_LONG, 0);
  class_addmethod(c, as_method(signal_int), "int", A_LONG, 0);
  class_addmethod(c, as_method(signal_dsp64), "dsp64", A_CANT, 0);
  class_dspinit(c);
  class_register(gensym("box"), c);
  signal_class = c;

  c = class_new("qztestctl", as_method(control_new), as_method(control_free),
                static_cast<long>(sizeof(TestControlRecord)), nullptr, 0);
  class_addmethod(c, as_method(control_int), "int", A_LONG, 0);
  class_register(gensym("box"), c);
  control_class = c;
}
