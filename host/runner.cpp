// The driver of the stand-in host: what the real host does to a plug-in when
// a patch loads it, makes, messages, runs and deletes its objects.
#include "host/runner.h"

#include <algorithm>
#include <cstdlib>

#include "host/host_state.h"
#include "host/plugin_library.h"

namespace qz::host {

using namespace detail;

namespace {

// The creation, integer and dsp64 routines are registered as `method` and
// called with the signature their argument types promise, as the host does.
// Casting through void (*)() says that this is deliberate.
template <typename Routine>
Routine as(method m) {
  return reinterpret_cast<Routine>(reinterpret_cast<void (*)()>(m));
}

using CreateNone = void* (*)();
using CreateLong = void* (*)(t_atom_long);
using IntRoutine = void (*)(void*, t_atom_long);
using FreeRoutine = void (*)(void*);

// Copies every value out of the class, so the result stays usable after the caller gives up the
// host lock. The caller must hold that lock while this reads the class.
ClassInfo describe(const t_class& cls) {
  ClassInfo info;
  info.name = cls.name;
  info.creation_arg_types = cls.creation_arg_types;
  info.record_size = cls.size;
  info.signal_class = cls.signal_class;
  info.name_space = cls.name_space;
  for (const auto& m : cls.methods) info.methods.push_back({m.name, m.arg_types});
  info.has_free_routine = cls.freer != nullptr;
  info.has_menu_routine = cls.menu != nullptr;
  return info;
}

// Feeds the mismatch message in create: {A_LONG} gives "A_LONG", an empty list gives "none", and a
// code other than the two named ones appears as its number.
std::string type_list(const std::vector<int>& types) {
  std::string text;
  for (int type : types) {
    if (!text.empty()) text += ' ';
    text += type == A_LONG ? "A_LONG" : type == A_CANT ? "A_CANT" : std::to_string(type);
  }
  return text.empty() ? "none" : text;
}

// The live object for a real-time call, found without the lock.
ObjectState* live_object(void* object, const char* caller) {
  // fail aborts the process, so callers can use the returned state without a null check.
  ObjectState* state = host().live.find(object);
  if (state == nullptr) fail("%s: %p is not a live object", caller, object);
  return state;
}

// A null `arg` means "no creation argument"; the two create_object overloads differ only in that.
// The lock covers the class lookup but not the creation routine, because that routine calls back
// into host functions such as object_alloc, which take the same mutex.
void* create(const std::string& class_name, const t_atom_long* arg) {
  HostState& h = host();
  method creator = nullptr;
  {
    std::lock_guard lock(h.mutex);
    const t_class* cls = nullptr;
    // At most one class can match, since class_register refuses a second class of the same name in
    // one name space. A class not yet registered has an empty name space and is passed over.
    for (const auto& c : h.classes)
      if (c->name == class_name && c->name_space == "box") cls = c.get();
    if (cls == nullptr) fail("create_object: no class \"%s\" is registered in \"box\"", class_name.c_str());
    // The lists must match exactly, because the cast below trusts them: an integer given to a
    // class with no creation arguments compares {A_LONG} with {} and stops here.
    const std::vector<int> wanted = arg != nullptr ? std::vector<int>{A_LONG} : std::vector<int>{};
    if (cls->creation_arg_types != wanted)
      fail("create_object(\"%s\"): the class takes creation arguments (%s), given (%s)", class_name.c_str(),
           type_list(cls->creation_arg_types).c_str(), type_list(wanted).c_str());
    creator = cls->creator;
  }
  void* object = arg != nullptr ? as<CreateLong>(creator)(*arg) : as<CreateNone>(creator)();
  // Null is a valid outcome, as when object_alloc fails. Any other pointer must be a record that
  // object_alloc made and that is still live.
  if (object != nullptr) {
    std::lock_guard lock(h.mutex);
    known_object(h, object, "create_object (what the creation routine returned)");
  }
  return object;
}

}  // namespace

std::string plugin_file_name(const std::string& class_name) {
#if defined(_WIN32)
  return class_name + ".mxe64";
#else
  return class_name + ".so";
#endif
}

bool load_plugin(const std::string& path, std::string* error) {
  std::string why;
  void* handle = nullptr;
  ExtMain entry = nullptr;
  if (!open_plugin_library(path, &handle, &entry, &why)) {
    if (error != nullptr) *error = why;
    return false;
  }
  HostState& h = host();
  {
    std::lock_guard lock(h.mutex);
    if (std::find(h.libraries.begin(), h.libraries.end(), handle) != h.libraries.end()) {
      close_plugin_library(handle);  // drop the reference this call took
      return true;
    }
    // Recorded before the entry runs, so a repeated load finds the handle and does not run
    // ext_main again. The handle stays open, which keeps the routine pointers held by the classes
    // valid.
    h.libraries.push_back(handle);
  }
  // The real host hands ext_main a pointer of its own that our plug-ins do
  // not use.
  entry(nullptr);
  return true;
}

std::vector<ClassInfo> classes() {
  HostState& h = host();
  std::lock_guard lock(h.mutex);
  std::vector<ClassInfo> list;
  for (const auto& c : h.classes) list.push_back(describe(*c));
  return list;
}

std::optional<ClassInfo> find_class(const std::string& name) {
  HostState& h = host();
  std::lock_guard lock(h.mutex);
  // Walks backwards so that the newest class of that name wins. Unlike create, it ignores the name
  // space and so also finds classes not yet registered.
  for (auto it = h.classes.rbegin(); it != h.classes.rend(); ++it)
    if ((*it)->name == name) return describe(**it);
  return std::nullopt;
}

void* create_object(const std::string& class_name) { return create(class_name, nullptr); }

void* create_object(const std::string& class_name, t_atom_long arg) { return create(class_name, &arg); }

bool send_int(void* object, t_atom_long value) {
  const ObjectState* state = live_object(object, "send_int");
  const t_class::Method* m = state->cls->find_method("int");
  if (m == nullptr) return false;
  if (m->arg_types.size() != 1 || m->arg_types[0] != A_LONG)
    fail("send_int: the \"int\" method of \"%s\" does not take one A_LONG", state->cls->name.c_str());
  as<IntRoutine>(m->routine)(object, value);
  return true;
}

// Works in three steps: open a chain entry under the lock, call the plug-in unlocked because its
// dsp_add64 calls lock the mutex themselves, then lock again and collect what was added.
bool dsp(void* object, double sample_rate, long max_block_size) {
  HostState& h = host();
  ObjectState* state = nullptr;
  method routine = nullptr;
  std::vector<short> counts;
  {
    std::lock_guard lock(h.mutex);
    state = known_object(h, object, "dsp");
    const t_class::Method* m = state->cls->find_method("dsp64");
    if (m == nullptr) return false;
    if (m->arg_types != std::vector<int>{A_CANT})
      fail("dsp: the \"dsp64\" method of \"%s\" is not registered as A_CANT", state->cls->name.c_str());
    routine = m->routine;
    // Every signal inlet connected, once.
    counts.assign(static_cast<std::size_t>(std::max(state->signal_inlets, 0L)), 1);
    // dsp_add64 looks its chain argument up by this address and aborts if there is no entry, so
    // the entry must exist before the routine is called.
    h.chains_in_progress[&state->chain].clear();
  }
  // With two signal inlets the routine gets {1, 1}. With none, or with the -1 left when
  // z_dsp_setup was not called, the list is empty and it gets null.
  as<t_dsp64method>(routine)(static_cast<t_object*>(object), &state->chain, counts.empty() ? nullptr : counts.data(),
                             sample_rate, max_block_size, 0);
  std::lock_guard lock(h.mutex);
  // Taking the entry out also closes the chain: a later dsp_add64 on it fails until the next dsp
  // call.
  auto added = h.chains_in_progress.extract(&state->chain);
  // Replaces the list that perform walks without a lock, hence the rule that the two must not
  // overlap on one object.
  state->performs = std::move(added.mapped());
  return !state->performs.empty();
}

std::vector<PerformRoutine> perform_routines(void* object) {
  HostState& h = host();
  std::lock_guard lock(h.mutex);
  return known_object(h, object, "perform_routines")->performs;
}

// Runs the routines in the order they were added. The list is empty before the first dsp call and
// again after z_dsp_free. `frames` is passed on without being compared with the block size given
// to dsp.
bool perform(void* object, double** ins, long numins, long frames) {
  ObjectState* state = live_object(object, "perform");
  if (state->performs.empty()) return false;
  for (const PerformRoutine& p : state->performs)
    p.routine(p.object, &state->chain, ins, numins, nullptr, 0, frames, 0, p.userparam);
  return true;
}

// The free routine runs first, unlocked and with the object still known, because z_dsp_free locks
// the mutex and looks the object up.
void free_object(void* object) {
  HostState& h = host();
  method freer = nullptr;
  {
    std::lock_guard lock(h.mutex);
    freer = known_object(h, object, "free_object")->cls->freer;
  }
  if (freer != nullptr) as<FreeRoutine>(freer)(object);
  std::lock_guard lock(h.mutex);
  known_object(h, object, "free_object (after the free routine)");
  // The lock-free index holds a bare pointer to the state that `objects` owns, so its entry goes
  // first. Both entries go before the memory does, since the allocator may give the same address
  // to the next object.
  h.live.erase(object);
  h.objects.erase(object);
  std::free(object);
}

long signal_inlets(void* object) {
  HostState& h = host();
  std::lock_guard lock(h.mutex);
  return known_object(h, object, "signal_inlets")->signal_inlets;
}

void set_object_alloc_fails(bool fails) {
  HostState& h = host();
  std::lock_guard lock(h.mutex);
  h.object_alloc_fails = fails;
}

std::vector<std::string> console() {
  HostState& h = host();
  std::lock_guard lock(h.mutex);
  return h.console;
}

// Leaves the call log alone, where each object_error also has a line.
void clear_console() {
  HostState& h = host();
  std::lock_guard lock(h.mutex);
  h.console.clear();
}

std::vector<std::string> calls() {
  HostState& h = host();
  std::lock_guard lock(h.mutex);
  return h.calls;
}

void clear_calls() {
  HostState& h = host();
  std::lock_guard lock(h.mutex);
  h.calls.clear();
}

// Routine and context change under the lock that log_call runs under, so a call never sees one
// without the other. Once this returns, the previous observer is no longer running and its context
// can be released.
void set_call_observer(CallObserver observer, void* context) {
  HostState& h = host();
  std::lock_guard lock(h.mutex);
  h.call_observer = observer;
  h.call_observer_context = context;
}

}  // namespace qz::host
