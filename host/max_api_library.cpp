// The stand-in host's MaxAPI library: the host's object and class names, as
// the real host's library of that name exports them. Each call is read here
// (variable argument lists, message formatting) and handed to the host core
// in qzhost as plain C values.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "host/host_core.h"
#include "host/max_api.h"

namespace {

// Argument type lists are short in practice; a longer one means the list's
// terminating 0 is missing and we are reading past the caller's arguments.
constexpr int kMaxArgTypes = 8;

struct ArgTypes {
  int types[kMaxArgTypes];
  int count = 0;
};

[[noreturn]] void fail_on_list(const char* caller, const char* name) {
  char text[160];
  std::snprintf(text, sizeof text, "%s(\"%s\"): more than %d argument types (is the terminating 0 missing?)", caller,
                name != nullptr ? name : "", kMaxArgTypes);
  qz_core_fail(text);
}

// Reads an argument type list: `first`, then further types from `rest` up to
// the terminating 0. A list given as just 0 is empty.
ArgTypes read_arg_types(int first, va_list rest, const char* caller, const char* name) {
  ArgTypes list;
  for (int type = first; type != A_NOTHING; type = va_arg(rest, int)) {
    if (list.count == kMaxArgTypes) fail_on_list(caller, name);
    list.types[list.count++] = type;
  }
  return list;
}

std::string vformat(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 0) qz_core_fail((std::string("object_error: cannot format \"") + format + "\"").c_str());
  std::string text(static_cast<std::size_t>(n), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

}  // namespace

extern "C" {

t_class* class_new(const char* name, method mnew, method mfree, long size, method mmenu, short type, ...) {
  va_list rest;
  va_start(rest, type);
  const ArgTypes list = read_arg_types(type, rest, "class_new", name);
  va_end(rest);
  return qz_core_class_new(name, mnew, mfree, size, mmenu, list.types, list.count);
}

t_max_err class_addmethod(t_class* c, method m, const char* name, ...) {
  va_list rest;
  va_start(rest, name);
  const int first = va_arg(rest, int);
  const ArgTypes list = read_arg_types(first, rest, "class_addmethod", name);
  va_end(rest);
  return qz_core_class_addmethod(c, m, name, list.types, list.count);
}

t_max_err class_register(t_symbol* name_space, t_class* c) { return qz_core_class_register(name_space, c); }

t_symbol* gensym(const char* s) { return qz_core_gensym(s); }

void* object_alloc(t_class* c) { return qz_core_object_alloc(c); }

void object_error(t_object* x, const char* s, ...) {
  if (s == nullptr) qz_core_fail("object_error: null format");
  va_list args;
  va_start(args, s);
  const std::string text = vformat(s, args);
  va_end(args);
  qz_core_object_error(x, text.c_str());
}

}  // extern "C"
