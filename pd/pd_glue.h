// What every Pd glue of ours needs from one place: the exported setup
// routine's attribute and the casts of our routines to the types Pd keeps
// them as.
#pragma once

#include <m_pd.h>

// Pd finds an external's class by one exported name, <class>_setup (with "~"
// spelled "_tilde"); everything else in the file stays hidden, so that two of
// our externals in one Pd never bind to each other's copies of the platform
// layer.
#define QZ_PD_SETUP extern "C" __attribute__((visibility("default"))) void

namespace qz::pd {

// Pd stores every routine as t_method (or t_newmethod) and calls it back with
// the arguments its registration declares. Going through void (*)() keeps the
// conversion free of a function-type-cast warning.
template <typename Routine>
t_method as_method(Routine routine) {
  return reinterpret_cast<t_method>(reinterpret_cast<void (*)()>(routine));
}

template <typename Routine>
t_newmethod as_new(Routine routine) {
  return reinterpret_cast<t_newmethod>(reinterpret_cast<void (*)()>(routine));
}

}  // namespace qz::pd
