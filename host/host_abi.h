// What a Max plug-in's binary relies on in the host's interface on x86-64,
// stated once. host/max_api.h checks our declarations against it, and the
// ABI test checks the vendor's headers against it, so that a plug-in built
// with either header and either host meets the same record layout, argument
// types and calling signatures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace qz::host::abi {

// The host writes the object header at the start of every record; the
// plug-in's own fields begin right after it.
inline constexpr std::size_t kObjectHeaderBytes = 32;        // t_object
inline constexpr std::size_t kSignalObjectHeaderBytes = 56;  // t_pxobject

// Argument type codes of creation arguments and methods.
inline constexpr int kArgNothing = 0;  // A_NOTHING: ends a type list
inline constexpr int kArgLong = 1;     // A_LONG: one host integer
inline constexpr int kArgCant = 9;     // A_CANT: a host-internal call, not type-checked

// The host integer (A_LONG) is pointer-sized and signed.
inline constexpr std::size_t kAtomLongBytes = sizeof(void*);

// Signatures, over the header's own object, class and symbol types.
using Method = void* (*)(void*);

template <typename Object>
using PerformRoutine = void (*)(Object* x, Object* dsp64, double** ins, long numins, double** outs, long numouts,
                                long sampleframes, long flags, void* userparam);

template <typename Object>
using Dsp64Routine = void (*)(Object* x, Object* dsp64, short* count, double samplerate, long maxvectorsize,
                              long flags);

template <typename Object, typename PxObject, typename Class, typename Symbol, typename MaxErr>
struct HostFunctions {
  using class_new = Class* (*)(const char* name, Method mnew, Method mfree, long size, Method mmenu, short type, ...);
  using class_addmethod = MaxErr (*)(Class* c, Method m, const char* name, ...);
  using class_register = MaxErr (*)(Symbol* name_space, Class* c);
  using gensym = Symbol* (*)(const char* s);
  using object_alloc = void* (*)(Class* c);
  using object_error = void (*)(Object* x, const char* s, ...);
  using class_dspinit = void (*)(Class* c);
  using z_dsp_setup = void (*)(PxObject* x, long nsignals);
  using z_dsp_free = void (*)(PxObject* x);
  using dsp_add64 = void (*)(Object* chain, Object* x, PerformRoutine<Object> f, long flags, void* userparam);
};

}  // namespace qz::host::abi

// Checks, where the header under test is included, that its declarations
// agree with the facts above. Sizes are checked beside it: our headers may
// reserve more than the vendor's, never less.
#define QZ_ASSERT_HOST_ABI()                                                                                       \
  static_assert(A_NOTHING == ::qz::host::abi::kArgNothing && A_LONG == ::qz::host::abi::kArgLong &&                \
                    A_CANT == ::qz::host::abi::kArgCant,                                                           \
                "argument type codes");                                                                            \
  static_assert(sizeof(t_atom_long) == ::qz::host::abi::kAtomLongBytes && static_cast<t_atom_long>(-1) < 0,        \
                "t_atom_long is a signed pointer-sized integer");                                                  \
  static_assert(std::is_same_v<method, ::qz::host::abi::Method>, "method");                                        \
  static_assert(std::is_same_v<t_perfroutine64, ::qz::host::abi::PerformRoutine<t_object>>, "perform routine");    \
  QZ_ASSERT_HOST_FUNCTION(class_new);                                                                              \
  QZ_ASSERT_HOST_FUNCTION(class_addmethod);                                                                        \
  QZ_ASSERT_HOST_FUNCTION(class_register);                                                                         \
  QZ_ASSERT_HOST_FUNCTION(gensym);                                                                                 \
  QZ_ASSERT_HOST_FUNCTION(object_alloc);                                                                           \
  QZ_ASSERT_HOST_FUNCTION(object_error);                                                                           \
  QZ_ASSERT_HOST_FUNCTION(class_dspinit);                                                                          \
  QZ_ASSERT_HOST_FUNCTION(z_dsp_setup);                                                                            \
  QZ_ASSERT_HOST_FUNCTION(z_dsp_free);                                                                             \
  QZ_ASSERT_HOST_FUNCTION(dsp_add64)

#define QZ_ASSERT_HOST_FUNCTION(name)                                                                              \
  static_assert(std::is_same_v<decltype(&::name), ::qz::host::abi::HostFunctions<t_object, t_pxobject, t_class,    \
                                                                                  t_symbol, t_max_err>::name>,     \
                "signature of " #name)
