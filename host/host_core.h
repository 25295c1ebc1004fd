// The stand-in host's core, in the library qzhost: the one host state of the
// process, behind the host-named libraries. MaxAPI and MaxAudio export the
// host's names to plug-ins and forward each call here; the driver
// (host/runner.h) works on the same state. Plug-ins never import qzhost.
//
// A plain C interface: on Windows every library links its own copy of the C++
// runtime, so nothing but C types crosses between the host-named libraries
// and this one.
#pragma once

#include "host/max_api.h"

#if defined(_WIN32)
#if defined(QZ_BUILDING_QZHOST)
#define QZ_HOST_CORE __declspec(dllexport)
#else
#define QZ_HOST_CORE __declspec(dllimport)
#endif
#else
#define QZ_HOST_CORE __attribute__((visibility("default")))
#endif

extern "C" {

// Argument type lists arrive read, without their terminating 0.
QZ_HOST_CORE t_class* qz_core_class_new(const char* name, method mnew, method mfree, long size, method mmenu,
                                        const int* arg_types, int arg_count);
QZ_HOST_CORE t_max_err qz_core_class_addmethod(t_class* c, method m, const char* name, const int* arg_types,
                                               int arg_count);
QZ_HOST_CORE t_max_err qz_core_class_register(t_symbol* name_space, t_class* c);
QZ_HOST_CORE t_symbol* qz_core_gensym(const char* s);
QZ_HOST_CORE void* qz_core_object_alloc(t_class* c);
// `text` is the message already formatted.
QZ_HOST_CORE void qz_core_object_error(t_object* x, const char* text);

QZ_HOST_CORE void qz_core_class_dspinit(t_class* c);
QZ_HOST_CORE void qz_core_z_dsp_setup(t_pxobject* x, long nsignals);
QZ_HOST_CORE void qz_core_z_dsp_free(t_pxobject* x);
QZ_HOST_CORE void qz_core_dsp_add64(t_object* chain, t_object* x, t_perfroutine64 f, long flags, void* userparam);

// Stops the process with "stand-in host: <text>" on standard error.
[[noreturn]] QZ_HOST_CORE void qz_core_fail(const char* text);

}  // extern "C"
