// The one header through which plug-in glue reaches the Max host.
//
// Built with QZ_USE_MAX_SDK (CMake option MAX_SDK_DIR), it includes the
// vendor's own headers, and the plug-ins link the vendor's import libraries,
// so that the same glue builds an external exactly as the vendor's build
// does. Otherwise it declares the host's public names, with the host's public
// signatures and record layout (host/host_abi.h), and our stand-in host
// implements them under the host's own library names: MaxAPI
// (host/max_api_library.cpp) and MaxAudio (host/max_audio_library.cpp).
// Either way the plug-in file imports the same names from the same two
// libraries. Glue uses only the names declared here.
#pragma once

#if defined(QZ_USE_MAX_SDK)

#include "ext.h"
#include "ext_obex.h"
#include "z_dsp.h"

#else  // our declarations, implemented by the stand-in host

#include <stdint.h>

// Each host library exports its own names; everyone else imports them.
#if defined(_WIN32)
#if defined(QZ_BUILDING_MAXAPI)
#define QZ_MAXAPI __declspec(dllexport)
#else
#define QZ_MAXAPI __declspec(dllimport)
#endif
#if defined(QZ_BUILDING_MAXAUDIO)
#define QZ_MAXAUDIO __declspec(dllexport)
#else
#define QZ_MAXAUDIO __declspec(dllimport)
#endif
#else
#define QZ_MAXAPI __attribute__((visibility("default")))
#define QZ_MAXAUDIO __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A pointer-sized signed integer: the host's integer message and argument.
typedef intptr_t t_atom_long;
typedef t_atom_long t_max_err;

typedef void *(*method)(void *);

// Argument types of creation arguments and methods.
enum { A_NOTHING = 0, A_LONG = 1, A_CANT = 9 };

typedef struct t_class t_class;  // the host's class record, opaque to plug-ins

typedef struct t_symbol {
  const char *s_name;
  void *s_thing;
} t_symbol;

// The first member of every object record, as large as the real host's.
// Plug-ins never touch its fields. Our host keeps its per-object state
// beside the record, never in it.
typedef struct t_object {
  void *o_host[4];
} t_object;

// The first member of every signal object record, as large as the real
// host's.
typedef struct t_pxobject {
  t_object z_ob;
  void *z_host[3];
} t_pxobject;

typedef void (*t_perfroutine64)(t_object *x, t_object *dsp64, double **ins, long numins, double **outs,
                                long numouts, long sampleframes, long flags, void *userparam);

// The signature of a signal object's "dsp64" method.
typedef void (*t_dsp64method)(t_object *x, t_object *dsp64, short *count, double samplerate,
                              long maxvectorsize, long flags);

// MaxAPI
QZ_MAXAPI t_class *class_new(const char *name, method mnew, method mfree, long size, method mmenu, short type, ...);
QZ_MAXAPI t_max_err class_addmethod(t_class *c, method m, const char *name, ...);
QZ_MAXAPI t_max_err class_register(t_symbol *name_space, t_class *c);
QZ_MAXAPI t_symbol *gensym(const char *s);
QZ_MAXAPI void *object_alloc(t_class *c);
QZ_MAXAPI void object_error(t_object *x, const char *s, ...);

// MaxAudio
QZ_MAXAUDIO void class_dspinit(t_class *c);
QZ_MAXAUDIO void z_dsp_setup(t_pxobject *x, long nsignals);
QZ_MAXAUDIO void z_dsp_free(t_pxobject *x);
QZ_MAXAUDIO void dsp_add64(t_object *chain, t_object *x, t_perfroutine64 f, long flags, void *userparam);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "host/host_abi.h"

QZ_ASSERT_HOST_ABI();
static_assert(sizeof(t_object) >= qz::host::abi::kObjectHeaderBytes, "t_object reserves the host's header");
static_assert(sizeof(t_pxobject) >= qz::host::abi::kSignalObjectHeaderBytes,
              "t_pxobject reserves the host's signal header");
static_assert(std::is_same_v<t_dsp64method, qz::host::abi::Dsp64Routine<t_object>>, "dsp64 method");
#endif

#endif  // QZ_USE_MAX_SDK

// The plug-in entry, exported under its C name in both builds.
#if defined(_WIN32)
#define QZ_PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define QZ_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif
