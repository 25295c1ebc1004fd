// Internal to qzhost, the stand-in host's core: the process-wide records
// behind the host calls that MaxAPI and MaxAudio forward (stand_in_host.cpp)
// and the driver (runner.cpp).
//
// One mutex guards everything here except the live-object index, which the
// real-time path (perform, send_int) reads without it. Neither side holds the
// mutex while it calls into a plug-in, because the plug-in calls back into
// the host.
#pragma once

#include <cstdio>  // on mingw, the printf format of fail()
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/max_api.h"
#include "host/object_table.h"
#include "host/runner.h"

// What a t_class points to; plug-ins see it only as an opaque handle.
struct t_class {
  std::string name;
  method creator = nullptr;
  method freer = nullptr;
  method menu = nullptr;
  long size = 0;
  std::vector<int> creation_arg_types;
  struct Method {
    std::string name;
    method routine;
    std::vector<int> arg_types;
  };
  std::vector<Method> methods;  // in the order added
  bool signal_class = false;
  std::string name_space;

  const Method* find_method(const char* message) const {
    for (const Method& m : methods)
      if (m.name == message) return &m;
    return nullptr;
  }
};

namespace qz::host::detail {

// The host's record of one object made by object_alloc.
struct ObjectState {
  void* object = nullptr;
  t_class* cls = nullptr;
  long signal_inlets = -1;  // -1 until z_dsp_setup
  // The signal chain handed to dsp64 and to every perform call.
  t_object chain{};
  // Written by dsp() under the mutex; read by perform() without it. The
  // driver's contract: dsp and perform of one object are not concurrent.
  std::vector<PerformRoutine> performs;
};

struct HostState {
  std::mutex mutex;
  std::vector<std::unique_ptr<t_class>> classes;  // in the order made
  std::unordered_map<std::string, std::unique_ptr<t_symbol>> symbols;
  std::unordered_map<const void*, std::unique_ptr<ObjectState>> objects;
  ObjectTable<ObjectState> live;
  // Chains whose dsp64 call is in progress, and what dsp_add64 put in them.
  std::unordered_map<const t_object*, std::vector<PerformRoutine>> chains_in_progress;
  std::vector<void*> libraries;  // plug-in files loaded, by handle
  std::vector<std::string> console;
  std::vector<std::string> calls;
  bool object_alloc_fails = false;
  CallObserver call_observer = nullptr;
  void* call_observer_context = nullptr;
};

// The one host of this process. Never destroyed: plug-ins may still call in
// while the process exits.
HostState& host();

// Stops the process with a message on standard error: the stand-in host's
// answer to a call the real host would not survive either.
[[noreturn]] void fail(const char* format, ...)
#if defined(__MINGW32__)
    __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))  // mingw's own printf, not the system one
#elif defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Under the mutex: the known class or object, or fail() naming the caller.
t_class* known_class(HostState& h, const t_class* c, const char* caller);
ObjectState* known_object(HostState& h, const void* object, const char* caller);

t_symbol* intern(HostState& h, const char* s);

}  // namespace qz::host::detail
