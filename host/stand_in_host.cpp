// The stand-in host's core (host/host_core.h): the host calls that the
// host-named libraries forward, behaving as the real host does for the calls
// our plug-ins make, and recording each call for the tests.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_core.h"
#include "host/host_state.h"

namespace qz::host::detail {

namespace {

void log_call(HostState& h, std::string line) {
  if (h.call_observer != nullptr) h.call_observer(line, h.call_observer_context);
  h.calls.push_back(std::move(line));
}

}  // namespace

HostState& host() {
  static HostState* const state = new HostState;
  return *state;
}

void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("stand-in host: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  va_end(args);
  std::abort();
}

t_class* known_class(HostState& h, const t_class* c, const char* caller) {
  for (const auto& cls : h.classes)
    if (cls.get() == c) return cls.get();
  fail("%s: %p is not a class made by class_new", caller, static_cast<const void*>(c));
}

ObjectState* known_object(HostState& h, const void* object, const char* caller) {
  const auto it = h.objects.find(object);
  if (it == h.objects.end()) fail("%s: %p is not a live object", caller, object);
  return it->second.get();
}

t_symbol* intern(HostState& h, const char* s) {
  auto& slot = h.symbols[s];
  if (!slot) {
    slot = std::make_unique<t_symbol>();
    slot->s_thing = nullptr;
  }
  // The map's key is stable for the life of the node: the symbol's name
  // points into it, so one name is one pointer for ever.
  slot->s_name = h.symbols.find(s)->first.c_str();
  return slot.get();
}

}  // namespace qz::host::detail

using namespace qz::host::detail;

namespace {

// A host integer carries every type code: a code outside our list is a
// plug-in bug or a list read past its end, never a type to accept.
bool known_arg_type(int type) { return type == A_LONG || type == A_CANT; }

std::vector<int> checked_arg_types(const int* types, int count, const char* caller, const char* name) {
  std::vector<int> list(types, types + count);
  for (int type : list)
    if (!known_arg_type(type)) fail("%s(\"%s\"): unknown argument type %d", caller, name, type);
  return list;
}

}  // namespace

extern "C" {

void qz_core_fail(const char* text) { fail("%s", text); }

t_class* qz_core_class_new(const char* name, method mnew, method mfree, long size, method mmenu, const int* arg_types,
                           int arg_count) {
  if (name == nullptr || mnew == nullptr) fail("class_new: a class needs a name and a creation routine");
  if (size < static_cast<long>(sizeof(t_object)))
    fail("class_new(\"%s\"): record size %ld is smaller than the object header", name, size);
  std::vector<int> types = checked_arg_types(arg_types, arg_count, "class_new", name);

  HostState& h = host();
  std::lock_guard lock(h.mutex);
  auto cls = std::make_unique<t_class>();
  cls->name = name;
  cls->creator = mnew;
  cls->freer = mfree;
  cls->menu = mmenu;
  cls->size = size;
  cls->creation_arg_types = std::move(types);
  h.classes.push_back(std::move(cls));
  log_call(h, std::string("class_new ") + name);
  return h.classes.back().get();
}

t_max_err qz_core_class_addmethod(t_class* c, method m, const char* name, const int* arg_types, int arg_count) {
  if (name == nullptr || m == nullptr) fail("class_addmethod: a method needs a message name and a routine");
  std::vector<int> types = checked_arg_types(arg_types, arg_count, "class_addmethod", name);

  HostState& h = host();
  std::lock_guard lock(h.mutex);
  t_class* cls = known_class(h, c, "class_addmethod");
  cls->methods.push_back({name, m, std::move(types)});
  log_call(h, std::string("class_addmethod ") + name);
  return 0;
}

t_max_err qz_core_class_register(t_symbol* name_space, t_class* c) {
  HostState& h = host();
  std::lock_guard lock(h.mutex);
  t_class* cls = known_class(h, c, "class_register");
  if (name_space == nullptr || h.symbols.count(name_space->s_name) == 0 ||
      h.symbols.at(name_space->s_name).get() != name_space)
    fail("class_register(\"%s\"): the name space is not a symbol made by gensym", cls->name.c_str());
  for (const auto& other : h.classes)
    if (other.get() != cls && other->name == cls->name && other->name_space == name_space->s_name)
      fail("class_register: a class \"%s\" is already registered in \"%s\"", cls->name.c_str(), name_space->s_name);
  cls->name_space = name_space->s_name;
  log_call(h, std::string("class_register ") + name_space->s_name);
  return 0;
}

t_symbol* qz_core_gensym(const char* s) {
  if (s == nullptr) fail("gensym: null text");
  HostState& h = host();
  std::lock_guard lock(h.mutex);
  log_call(h, std::string("gensym ") + s);
  return intern(h, s);
}

void* qz_core_object_alloc(t_class* c) {
  HostState& h = host();
  std::lock_guard lock(h.mutex);
  t_class* cls = known_class(h, c, "object_alloc");
  log_call(h, "object_alloc");
  if (h.object_alloc_fails) return nullptr;
  const auto size = static_cast<std::size_t>(cls->size);
  void* object = std::malloc(size);
  if (object == nullptr) return nullptr;
  // The host writes its object header and nothing else; the rest is what a
  // real allocator may leave there. A plain pattern, never zeros, so that a
  // field the creation routine forgets to set shows.
  std::memset(object, 0, sizeof(t_object));
  std::memset(static_cast<unsigned char*>(object) + sizeof(t_object), qz::host::kFreshRecordByte,
              size - sizeof(t_object));
  auto state = std::make_unique<ObjectState>();
  state->object = object;
  state->cls = cls;
  if (!h.live.insert(object, state.get())) fail("object_alloc: too many live objects");
  h.objects.emplace(object, std::move(state));
  return object;
}

void qz_core_object_error(t_object* x, const char* text) {
  if (text == nullptr) fail("object_error: null text");
  HostState& h = host();
  std::lock_guard lock(h.mutex);
  // The real host accepts a null object (the message then names no object).
  if (x != nullptr) known_object(h, x, "object_error");
  log_call(h, std::string("object_error ") + text);
  h.console.emplace_back(text);
}

void qz_core_class_dspinit(t_class* c) {
  HostState& h = host();
  std::lock_guard lock(h.mutex);
  t_class* cls = known_class(h, c, "class_dspinit");
  if (cls->size < static_cast<long>(sizeof(t_pxobject)))
    fail("class_dspinit(\"%s\"): record size %ld is smaller than the signal object header", cls->name.c_str(),
         cls->size);
  cls->signal_class = true;
  log_call(h, "class_dspinit");
}

void qz_core_z_dsp_setup(t_pxobject* x, long nsignals) {
  HostState& h = host();
  std::lock_guard lock(h.mutex);
  ObjectState* state = known_object(h, x, "z_dsp_setup");
  if (!state->cls->signal_class)
    fail("z_dsp_setup: class \"%s\" is not a signal class (no class_dspinit)", state->cls->name.c_str());
  if (nsignals < 0) fail("z_dsp_setup: %ld signal inlets", nsignals);
  state->signal_inlets = nsignals;
  log_call(h, "z_dsp_setup " + std::to_string(nsignals));
}

void qz_core_z_dsp_free(t_pxobject* x) {
  HostState& h = host();
  std::lock_guard lock(h.mutex);
  ObjectState* state = known_object(h, x, "z_dsp_free");
  // Out of the signal chain: no perform call reaches the object any more.
  state->performs.clear();
  log_call(h, "z_dsp_free");
}

void qz_core_dsp_add64(t_object* chain, t_object* x, t_perfroutine64 f, long flags, void* userparam) {
  HostState& h = host();
  std::lock_guard lock(h.mutex);
  const auto building = h.chains_in_progress.find(chain);
  if (building == h.chains_in_progress.end()) fail("dsp_add64: not called with the chain of a dsp64 call in progress");
  known_object(h, x, "dsp_add64");
  if (f == nullptr) fail("dsp_add64: null perform routine");
  building->second.push_back({f, x, flags, userparam});
  log_call(h, "dsp_add64");
}

}  // extern "C"
