// Compiled against the vendor's headers only (the windows-sdk preset): every
// fact of the host's interface that our declarations stand in for
// (host/host_abi.h), checked at compile time. host/max_api.h checks our own
// declarations against the same facts, so a plug-in built with either header
// runs in either host. The program only says what it checked.
#include <cstdio>
#include <type_traits>

#include "host/host_abi.h"
#include "host/max_api.h"

#if !defined(QZ_USE_MAX_SDK)
#error "this test is built against the vendor's headers (MAX_SDK_DIR)"
#endif

namespace abi = qz::host::abi;

QZ_ASSERT_HOST_ABI();

// The plug-in's fields begin right after the header: ours reserve at least
// this much, so the vendor's must be exactly this.
static_assert(sizeof(t_object) == abi::kObjectHeaderBytes, "sizeof(t_object)");
static_assert(sizeof(t_pxobject) == abi::kSignalObjectHeaderBytes, "sizeof(t_pxobject)");
static_assert(alignof(t_pxobject) == alignof(void*), "t_pxobject alignment");
static_assert(offsetof(t_pxobject, z_ob) == 0, "the signal header starts with the object header");

int main() {
  std::printf("vendor headers agree: t_object %zu bytes, t_pxobject %zu bytes, t_atom_long %zu bytes, "
              "A_NOTHING %d, A_LONG %d, A_CANT %d, perform and dsp64 routines and 10 host functions\n",
              sizeof(t_object), sizeof(t_pxobject), sizeof(t_atom_long), static_cast<int>(A_NOTHING),
              static_cast<int>(A_LONG), static_cast<int>(A_CANT));
  return 0;
}
