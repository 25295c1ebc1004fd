// The seam through which a test stands between the steps of a writer of a
// region: every shared write of the plug-ins' protocol routines goes through
// Steps::before(step) first, with the routines taking Steps as a template
// parameter.
//
// The plug-ins instantiate them with SilentSteps, an empty inline call that
// compiles to nothing; the tests instantiate them with HookedSteps, to record
// each step with the region as it stands, or to run another party (a second
// instance, a reader) at that very point, as a debugger, a paused machine or
// a descheduled thread would let it.
#pragma once

namespace qz {

template <typename Step>
struct SilentSteps {
  static void before(Step) {}
};

// For tests only: one process-wide hook per kind of step, called before each
// step while set.
template <typename Step>
struct HookedSteps {
  using Hook = void (*)(Step step, void* context);
  static inline Hook hook = nullptr;
  static inline void* context = nullptr;
  static void before(Step step) {
    if (hook != nullptr) hook(step, context);
  }
};

}  // namespace qz
