// POSIX stand-in for the Windows named sections.
//
// Naming rule: "Local\<rest>" names the POSIX shared-memory object
// "/qz-u<uid>-<session>-<rest>", where <uid> is the effective user id and
// <session> is the value of QZ_SESSION, or "default" when it is unset or
// empty. Any character of <session> or <rest> outside [A-Za-z0-9._-] becomes
// '_'. A name without the "Local\" prefix is treated the same way. The user id
// and the session stand for the per-user, per-session namespace of "Local\".
//
// The object is created with mode 0600, and an existing object is used only
// when the current user owns it, no other user may open it (mode 0600 or
// narrower) and it is at least the requested size: it is never shrunk, grown
// only from size 0 (a creator that died before sizing it), and never mapped
// past its end (touching a mapping past the end of its object raises SIGBUS,
// which would kill the host process).
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/clock.h"
#include "platform/section.h"

namespace qz::platform {

struct Section {
  Section(int object, std::size_t actual_size) : fd(object), size(actual_size) {}
  int fd;
  std::size_t size;  // the object's actual size, at least the requested one
  // Its guarded view, if it has one: set before the view is published to
  // the fault handler, and left as they are until it is withdrawn.
  void* guarded_view = nullptr;
  std::size_t guarded_length = 0;
  ViewFaults faults;
  std::mutex restoring;
};

namespace {

constexpr char kLocalPrefix[] = "Local\\";

void append_safe(std::string& out, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    out.push_back(safe ? c : '_');
  }
}

// Group and other users must have no access at all: an object they may
// open is one into which anyone on the machine can inject audio or MIDI, and
// closing it now would not take back a mapping they already hold. Such an
// object is refused like a foreign one, never tightened.
constexpr mode_t kOthersAccess = S_IRWXG | S_IRWXO;

SectionRefusal set_why(SectionRefusal* why, SectionRefusal value) {
  if (why != nullptr) *why = value;
  return value;
}

// Whether the object open at `fd` can be ours alone, and sizes an empty
// one to `size` if `may_size`. `actual` gets its size.
SectionRefusal check_existing(int fd, std::size_t size, bool may_size, std::size_t& actual) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return SectionRefusal::kFailed;
  if (st.st_uid != geteuid()) return SectionRefusal::kNotOurs;
  if (!S_ISREG(st.st_mode)) return SectionRefusal::kNotSharedMemory;
  if ((st.st_mode & kOthersAccess) != 0) return SectionRefusal::kOpenToOthers;
  actual = static_cast<std::size_t>(st.st_size);
  if (actual == 0) {
    // Made by a creator that has not sized it yet, or never will (it died
    // in between): size it ourselves. Every party asks for the same size,
    // so whichever of us and the creator sizes it first, the other's
    // sizing changes nothing.
    if (!may_size) return SectionRefusal::kEmpty;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fstat(fd, &st) != 0) return SectionRefusal::kFailed;
    actual = static_cast<std::size_t>(st.st_size);
  }
  return actual >= size ? SectionRefusal::kNone : SectionRefusal::kTooSmall;
}

SectionBetweenOpens between_opens = nullptr;

Section* adopt_existing(const std::string& posix_name, std::size_t size, bool may_size, SectionRefusal* why) {
  const int fd = shm_open(posix_name.c_str(), O_RDWR, 0);
  if (fd < 0) {
    set_why(why, errno == ENOENT ? SectionRefusal::kAbsent
                 : errno == EACCES ? SectionRefusal::kNoAccess
                                   : SectionRefusal::kFailed);
    return nullptr;
  }
  std::size_t actual = 0;
  if (set_why(why, check_existing(fd, size, may_size, actual)) == SectionRefusal::kNone) {
    if (auto* section = new (std::nothrow) Section{fd, actual}) return section;
    set_why(why, SectionRefusal::kFailed);
  }
  close(fd);
  return nullptr;
}

}  // namespace

std::string section_posix_name(const char* name) {
  std::string out = "/qz-u" + std::to_string(geteuid()) + "-";
  const char* session = std::getenv("QZ_SESSION");
  append_safe(out, session != nullptr && *session != '\0' ? session : "default");
  out.push_back('-');
  const std::size_t prefix_length = sizeof(kLocalPrefix) - 1;
  append_safe(out, std::strncmp(name, kLocalPrefix, prefix_length) == 0 ? name + prefix_length : name);
  return out;
}

Section* section_open(const char* name, std::size_t size, SectionRefusal* why) {
  set_why(why, SectionRefusal::kFailed);
  if (size == 0) return nullptr;
  const std::string posix_name = section_posix_name(name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = shm_open(posix_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        shm_unlink(posix_name.c_str());
        return nullptr;
      }
      auto* section = new (std::nothrow) Section{fd, size};
      if (section == nullptr) {
        close(fd);
        return nullptr;
      }
      set_why(why, SectionRefusal::kNone);
      return section;
    }
    if (errno != EEXIST) return nullptr;
    if (between_opens != nullptr) between_opens(posix_name.c_str());
    SectionRefusal refusal = SectionRefusal::kNone;
    if (Section* existing = adopt_existing(posix_name, size, true, &refusal)) {
      set_why(why, SectionRefusal::kNone);
      return existing;
    }
    set_why(why, refusal);
    // The object may have been removed between the two opens: try once more.
    if (refusal != SectionRefusal::kAbsent) return nullptr;
  }
  return nullptr;
}

void set_section_between_opens(SectionBetweenOpens seam) { between_opens = seam; }

Section* section_open_existing(const char* name, std::size_t size, SectionRefusal* why) {
  set_why(why, SectionRefusal::kFailed);
  if (size == 0) return nullptr;
  return adopt_existing(section_posix_name(name), size, false, why);
}

std::string section_removal_hint(const char* name) {
  const std::string path = section_object_text(name);
  struct stat st {};
  const uid_t us = geteuid();
  if (lstat(path.c_str(), &st) != 0 || st.st_uid == us || us == 0) return "remove it with: rm " + path;
  // /dev/shm is sticky: an object there is removed by its owner or root
  // only, so the user it is in the way of is told whom to ask.
  if (st.st_uid == 0) return "only root can remove it (rm " + path + ")";
  std::string owner = "uid " + std::to_string(st.st_uid);
  passwd entry {};
  passwd* found = nullptr;
  std::array<char, 4096> text{};
  if (getpwuid_r(st.st_uid, &entry, text.data(), text.size(), &found) == 0 && found != nullptr) {
    owner = std::string("user ") + found->pw_name + " (" + owner + ")";
  }
  return "only its owner, " + owner + ", or root can remove it (rm " + path + ")";
}

// Linux keeps POSIX shared-memory objects as files under /dev/shm.
std::string section_object_text(const char* name) { return "/dev/shm" + section_posix_name(name); }

std::string section_absent_hint(const char* name) {
  // The user id and the session choose the object: a program run with
  // another QZ_SESSION (or none) than the plug-ins' looks for another one.
  const char* session = std::getenv("QZ_SESSION");
  const std::string which = session != nullptr && *session != '\0'
                                ? std::string("QZ_SESSION is \"") + session + "\""
                                : std::string("QZ_SESSION is unset: session \"default\"");
  return section_object_text(name) + " (" + which +
         "); the first plug-in or consumer to open it with this user and QZ_SESSION creates it";
}

void* section_map(Section* section, std::size_t length) {
  if (section == nullptr || length == 0 || length > section->size) return nullptr;
  void* view = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, section->fd, 0);
  return view == MAP_FAILED ? nullptr : view;
}

bool section_holds(Section* section, std::size_t length) {
  struct stat st {};
  if (section == nullptr || fstat(section->fd, &st) != 0) return false;
  return st.st_size >= 0 && static_cast<std::size_t>(st.st_size) >= length;
}

namespace {

// The sections whose views are guarded, for the fault handler to find a
// faulting address in. A fixed table of atomic pointers, because the
// handler may run at any instruction of any thread and can neither lock
// nor allocate; a slot is taken by a compare-and-exchange from null.
std::array<std::atomic<Section*>, kGuardedViews> guarded_sections{};

// What SIGBUS did before the guard: every fault that is not ours goes there.
struct sigaction before_guard {};

bool has_flag(const struct sigaction& action, unsigned flag) {
  return (static_cast<unsigned>(action.sa_flags) & flag) != 0;
}

// The program's own handler, called as the system would have called it: with
// the mask it asked for added to the thread's (SIGBUS unblocked if it asked
// for SA_NODEFER), its disposition back to the default first if it asked
// for SA_RESETHAND, with the siginfo and context if it takes them, and on
// the stack this handler runs on, which is the alternate one where the
// thread has one (this handler is installed with SA_ONSTACK). Afterwards
// the mask is put back, for a handler that returns.
void call_handler(const struct sigaction& previous, int signal_number, siginfo_t* info, void* context) {
  sigset_t added = previous.sa_mask;
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &added, &before);
  if (has_flag(previous, SA_NODEFER)) {
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &self, nullptr);
  }
  if (has_flag(previous, SA_RESETHAND)) {
    before_guard = {};
    before_guard.sa_handler = SIG_DFL;
  }
  if (has_flag(previous, SA_SIGINFO)) {
    previous.sa_sigaction(signal_number, info, context);
  } else {
    previous.sa_handler(signal_number);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void pass_on(int signal_number, siginfo_t* info, void* context) {
  const struct sigaction previous = before_guard;
  const auto handler = previous.sa_handler;
  const bool sent = info->si_code <= 0;  // by kill() or raise(), not by an access
  const bool disposition = !has_flag(previous, SA_SIGINFO) && (handler == SIG_DFL || handler == SIG_IGN);
  if (!disposition) {
    call_handler(previous, signal_number, info, context);
    return;
  }
  if (handler == SIG_IGN && sent) return;
  // The default action, as if we had never been here: put it back, and the
  // faulting access, which runs again on return, raises it once more. A
  // signal that was sent is raised again instead; it arrives once this
  // handler returns and SIGBUS is no longer blocked.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  if (sent) raise(signal_number);
}

// A touch of a page past the end of a truncated object: the whole view
// becomes private zero pages at the same address, so that the access, run
// again on return, reads zeros (or writes into pages nobody else sees) and
// the caller finds the count moved when it is done. The count moves before
// the pages change, so that any thread that reads the zeros without a
// fault of its own finds it moved too.
void on_bus_error(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (info->si_code > 0) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (auto& slot : guarded_sections) {
      Section* const section = slot.load(std::memory_order_acquire);
      if (section == nullptr) continue;
      const auto begin = reinterpret_cast<std::uintptr_t>(section->guarded_view);
      if (address - begin >= section->guarded_length) continue;
      section->faults.count.fetch_add(1, std::memory_order_seq_cst);
      if (mmap(section->guarded_view, section->guarded_length, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
        errno = saved_errno;
        return;
      }
      break;
    }
  }
  errno = saved_errno;
  pass_on(signal_number, info, context);
}

bool install_guard() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    // On the thread's alternate stack where it has one, as a program that
    // set one up expects of every handler (some runtimes require it).
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, &before_guard) == 0;
  }();
  return installed;
}

// A library that is unloaded must not leave its handler behind: the next
// SIGBUS would jump into code no longer mapped. The shared library is
// never unloaded (it is linked with -z nodelete, since views it made may
// outlive a dlclose), but a program's plug-in that links the static library
// may be: the handler the program had before comes back then, if this one
// is still the one installed (a handler installed after it, which may pass
// faults on to it, is left alone). At the end of a process this changes
// nothing that matters.
[[gnu::destructor]] void withdraw_handler() {
  struct sigaction current {};
  if (sigaction(SIGBUS, nullptr, &current) != 0) return;
  if (has_flag(current, SA_SIGINFO) && current.sa_sigaction == on_bus_error) {
    sigaction(SIGBUS, &before_guard, nullptr);
  }
}

// Withdraws the guard of `view`, if a section guards it, before it is
// unmapped.
void withdraw_guard(const void* view) {
  for (auto& slot : guarded_sections) {
    Section* section = slot.load(std::memory_order_acquire);
    if (section == nullptr || section->guarded_view != view) continue;
    slot.compare_exchange_strong(section, nullptr);
    section->guarded_view = nullptr;
    section->guarded_length = 0;
    return;
  }
}

}  // namespace

void* section_map_guarded(Section* section, std::size_t length, bool* no_guard) {
  if (no_guard != nullptr) *no_guard = false;
  void* const view = section_map(section, length);
  if (view == nullptr) return nullptr;
  if (section->guarded_view == nullptr && install_guard()) {
    section->guarded_view = view;
    section->guarded_length = length;
    for (auto& slot : guarded_sections) {
      Section* empty = nullptr;
      if (slot.compare_exchange_strong(empty, section, std::memory_order_acq_rel)) return view;
    }
    section->guarded_view = nullptr;
    section->guarded_length = 0;
  }
  // No place for its guard: no view, rather than one whose fault ends the
  // program.
  munmap(view, length);
  if (no_guard != nullptr) *no_guard = true;
  return nullptr;
}

const ViewFaults* section_view_faults(const Section* section) {
  return section != nullptr && section->guarded_view != nullptr ? &section->faults : nullptr;
}

bool section_view_restore(Section* section) {
  if (section == nullptr || section->guarded_view == nullptr) return section != nullptr;
  const std::lock_guard lock(section->restoring);
  // The count as it stands before we look: a fault after this leaves the
  // view counted as replaced, and the next call restores it again.
  const std::uint64_t count = section->faults.count.load();
  if (count == section->faults.whole_at.load()) return true;
  if (!section_holds(section, section->guarded_length) ||
      mmap(section->guarded_view, section->guarded_length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
           section->fd, 0) == MAP_FAILED) {
    return false;
  }
  section->faults.whole_at.store(count);
  return true;
}

void section_unmap(void* view, std::size_t length) {
  if (view == nullptr) return;
  withdraw_guard(view);
  munmap(view, length);
}

void section_close(Section* section) {
  if (section == nullptr) return;
  close(section->fd);
  delete section;
}

bool section_remove(const char* name) { return shm_unlink(section_posix_name(name).c_str()) == 0; }

namespace {
std::uint64_t clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}
// The tick is read on every audio block and every posted MIDI message, so it
// comes from the coarse monotonic clock: the kernel's time at its last timer
// interrupt, read from the vDSO page without touching the counter hardware,
// several times cheaper than a precise clock (docs/performance.md). It moves
// in steps of one timer interrupt (1 to 10 ms, 4 at HZ=250), finer than
// GetTickCount64's usual 15.6 ms; every process reads the same kernel time,
// so ticks agree across processes, and it never goes back. Unlike
// GetTickCount64 it stands still while the machine is suspended: after a
// resume every heartbeat and deadline is as old as it was at the suspend,
// as after any pause of all parties.
#ifdef CLOCK_MONOTONIC_COARSE
constexpr clockid_t kTickClock = CLOCK_MONOTONIC_COARSE;
#else
constexpr clockid_t kTickClock = CLOCK_MONOTONIC;
#endif
}  // namespace

std::uint64_t tick_ms() { return clock_ns(kTickClock) / 1'000'000ull; }

std::uint64_t high_resolution_counter() { return clock_ns(CLOCK_MONOTONIC); }

std::uint32_t process_id() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace qz::platform
