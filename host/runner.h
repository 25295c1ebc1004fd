// The driver side of the stand-in host, for tests and the demo: load a
// plug-in file, inspect what it registered, make objects, send them messages,
// build their signal chain, run perform calls, free them, read the console.
//
// The host state is process-wide. Loading, creation, dsp, free and the
// readers of the logs may be called from any thread (they take the host's
// lock, never while a plug-in routine runs). perform and send_int take no
// lock: they may run on several threads at once on distinct objects, but not
// at the same time as dsp or free of the same object.
//
// Misuse that the real host would not survive either (a method call on
// something that is not a live object, a creation argument the class does not
// take, an unknown argument type at registration, ...) stops the process with
// a message on standard error; tests reach those paths with death tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/max_api.h"

// The driver lives in qzhost, beside the host core; plug-ins never import it.
#if defined(_WIN32)
#if defined(QZ_BUILDING_QZHOST)
#define QZ_DRIVER_API __declspec(dllexport)
#else
#define QZ_DRIVER_API __declspec(dllimport)
#endif
#else
#define QZ_DRIVER_API __attribute__((visibility("default")))
#endif

namespace qz::host {

// object_alloc writes the object header (sizeof(t_object) bytes) and fills
// every byte of the record past it with this, as a real allocator leaves
// garbage there: a plug-in must set each of its fields in its creation
// routine. The host writes nothing else into a record, ever: its own state
// for an object is kept beside the record.
inline constexpr unsigned char kFreshRecordByte = 0xA5;

struct MethodInfo {
  std::string name;
  std::vector<int> arg_types;  // A_LONG, A_CANT, ... without the terminating 0
};

struct ClassInfo {
  std::string name;
  std::vector<int> creation_arg_types;
  long record_size = 0;
  bool signal_class = false;          // class_dspinit was called
  std::string name_space;             // "" until class_register
  std::vector<MethodInfo> methods;    // in the order added
  bool has_free_routine = false;      // class_new got a free routine
  bool has_menu_routine = false;      // class_new got a menu routine
};

// What one dsp_add64 call put into an object's signal chain.
struct PerformRoutine {
  t_perfroutine64 routine = nullptr;
  t_object* object = nullptr;  // the object argument of dsp_add64
  long flags = 0;
  void* userparam = nullptr;
};

// The file name of the plug-in of a class, as a user installs it:
// "<class>.mxe64" on Windows, "<class>.so" elsewhere. Built plug-ins land
// beside the test programs, so a test loads
// qz::test::sibling_file(plugin_file_name("qzmain~")).
QZ_DRIVER_API std::string plugin_file_name(const std::string& class_name);

// Loads the plug-in file at `path` (dlopen / LoadLibraryW) and calls its
// exported ext_main. On failure returns false and says why in `error`.
// Loading a file that is already loaded does nothing and returns true: the
// host calls ext_main once per plug-in and process.
QZ_DRIVER_API bool load_plugin(const std::string& path, std::string* error);

// The classes made by class_new, in order; find_class looks a name up among
// them (the last one made under that name).
QZ_DRIVER_API std::vector<ClassInfo> classes();
QZ_DRIVER_API std::optional<ClassInfo> find_class(const std::string& name);

// Creates an object of a class registered in "box" by calling its creation
// routine, with no argument or with one integer; the count must match the
// class's creation argument types (none, or A_LONG). Returns what the routine
// returned (null when it made no object).
QZ_DRIVER_API void* create_object(const std::string& class_name);
QZ_DRIVER_API void* create_object(const std::string& class_name, t_atom_long arg);

// Sends the "int" message. Returns false if the class has no "int" method.
QZ_DRIVER_API bool send_int(void* object, t_atom_long value);

// Builds the signal chain for one signal object: calls its "dsp64" method
// (with one connection count per signal inlet, each 1, and flags 0) and keeps
// the perform routines it adds, in place of any kept before. Returns false if
// nothing was added.
QZ_DRIVER_API bool dsp(void* object, double sample_rate, long max_block_size);

// What dsp_add64 put into the object's chain at the last dsp().
QZ_DRIVER_API std::vector<PerformRoutine> perform_routines(void* object);

// One perform call of each routine kept by dsp(), with the given inputs, no
// outputs and flags 0. Returns false if dsp() kept none.
QZ_DRIVER_API bool perform(void* object, double** ins, long numins, long frames);

// Calls the class's free routine, then releases the record.
QZ_DRIVER_API void free_object(void* object);

// Signal inlets declared by z_dsp_setup, or -1 if it was not called.
QZ_DRIVER_API long signal_inlets(void* object);

// While set, object_alloc returns null (the call is still logged), so that a
// test can reach a creation routine's allocation-failure path.
QZ_DRIVER_API void set_object_alloc_fails(bool fails);

// Every object_error text so far, formatted, in order.
QZ_DRIVER_API std::vector<std::string> console();
QZ_DRIVER_API void clear_console();

// The host calls made by plug-ins, in order, one line each:
//   "class_new <name>"           "class_addmethod <message>"
//   "class_dspinit"              "class_register <name space>"
//   "gensym <text>"              "object_alloc"
//   "object_error <text>"        "z_dsp_setup <signal inlets>"
//   "z_dsp_free"                 "dsp_add64"
// Registration in "box" thus shows as "gensym box", "class_register box".
QZ_DRIVER_API std::vector<std::string> calls();
QZ_DRIVER_API void clear_calls();

// While set, called with each call's line at the moment the plug-in makes the
// call, before it returns to the plug-in: a test sees what the plug-in had
// done by then (the state of a region, say). Runs under the host's lock: it
// must not call the host. Null stops it.
using CallObserver = void (*)(const std::string& call, void* context);
QZ_DRIVER_API void set_call_observer(CallObserver observer, void* context);

}  // namespace qz::host
