// The driver side of the stand-in host, for tests and the demo: load a
// plug-in file, inspect what it registered, make objects, send them messages,
// build their signal chain, run perform calls, free them, read the console.
// Everything runs on the calling thread; the driver is not meant to be called
// from two threads at once, except perform/send_int on distinct objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/max_api.h"

namespace qz::host {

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
};

// Loads the plug-in file at `path` (dlopen / LoadLibraryW) and calls its
// exported ext_main. On failure returns false and says why in `error`.
bool load_plugin(const std::string& path, std::string* error);

std::vector<ClassInfo> classes();
std::optional<ClassInfo> find_class(const std::string& name);

// Creates an object of a registered class by calling its creation routine,
// with no argument or with one integer. Returns what the routine returned
// (null when it made no object).
void* create_object(const std::string& class_name);
void* create_object(const std::string& class_name, t_atom_long arg);

// Sends the "int" message. Returns false if the class has no "int" method.
bool send_int(void* object, t_atom_long value);

// Builds the signal chain for one signal object: calls its "dsp64" method and
// keeps the perform routine it adds. Returns false if nothing was added.
bool dsp(void* object, double sample_rate, long max_block_size);

// One perform call of the routine kept by dsp(), with the given inputs.
bool perform(void* object, double** ins, long numins, long frames);

// Calls the class's free routine, then releases the record.
void free_object(void* object);

// Signal inlets declared by z_dsp_setup, or -1 if it was not called.
long signal_inlets(void* object);

// Every object_error text so far, formatted, in order.
std::vector<std::string> console();
void clear_console();

// The host calls made by plug-ins, in order, one line each, e.g.
// "class_new qzmain~", "class_addmethod dsp64", "class_dspinit",
// "class_register box", "object_alloc", "z_dsp_setup 2", "z_dsp_free",
// "dsp_add64", "object_error <text>".
std::vector<std::string> calls();
void clear_calls();

}  // namespace qz::host
