// The stand-in host's MaxAudio library: the host's signal names, as the real
// host's library of that name exports them, each handed to the host core in
// qzhost.
#include "host/host_core.h"
#include "host/max_api.h"

extern "C" {

void class_dspinit(t_class* c) { qz_core_class_dspinit(c); }

void z_dsp_setup(t_pxobject* x, long nsignals) { qz_core_z_dsp_setup(x, nsignals); }

void z_dsp_free(t_pxobject* x) { qz_core_z_dsp_free(x); }

void dsp_add64(t_object* chain, t_object* x, t_perfroutine64 f, long flags, void* userparam) {
  qz_core_dsp_add64(chain, x, f, flags, userparam);
}

}  // extern "C"
