// The host keeps every routine as a `method` and calls each back with the
// arguments its registration declares (creation, free, "int", "dsp64").
// Going through void (*)() keeps the conversion free of a function-type-cast
// warning; the host casts back to the declared signature before calling.
#pragma once

#include "host/max_api.h"

namespace qz::host {

template <typename Routine>
method as_method(Routine routine) {
  return reinterpret_cast<method>(reinterpret_cast<void (*)()>(routine));
}

}  // namespace qz::host
