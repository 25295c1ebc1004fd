// The object records of the test-only plug-in "qztest~" (test_external.cpp),
// shared with the host tests, which read what each routine received through
// the object pointer the host hands back.
#pragma once

#include <cstdint>

#include "host/max_api.h"

namespace qz::test {

// Signal inlets "qztest~" can have: its creation argument, 0 to this.
constexpr int kTestExternalMaxInlets = 4;

// Class "qztest~": a signal object with one integer creation argument (its
// signal inlet count), an "int" method and a "dsp64" method.
struct TestSignalRecord {
  t_pxobject header;
  t_atom_long creation_arg;
  // "int"
  std::int64_t ints_received;
  t_atom_long last_int;
  // "dsp64"
  std::int64_t dsp_calls;
  t_object* dsp_chain;
  short counts[kTestExternalMaxInlets];  // connection counts, one per inlet
  double sample_rate;
  long max_block_size;
  long dsp_flags;
  // perform
  std::int64_t perform_calls;
  t_object* perform_chain;
  long numins;
  long numouts;
  bool outs_null;
  long frames;
  long perform_flags;
  void* userparam;
  double input_sums[kTestExternalMaxInlets];  // all samples of each inlet, over every call
};

// Class "qztestctl": a control object without creation arguments and with an
// "int" method. Its free routine posts "qztestctl freed after N integers".
struct TestControlRecord {
  t_object header;
  std::int64_t ints_received;
};

}  // namespace qz::test
