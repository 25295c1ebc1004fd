// Named shared-memory sections: the one way the plug-ins and the consumer
// meet. Handles and views are separate objects because callers release views
// before handles, and must be able to tell (and report) a missing handle and
// a missing view alike.
//
// Windows: a paging-file backed section by its name, "Local\" included.
// POSIX stand-in: a POSIX shared-memory object, named by section_posix_name().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qz::platform {

// Opaque handle of an open section.
struct Section;

// Why a section was not opened. On POSIX an existing object is used only if
// it can be nobody's but ours: owned by us, a plain shared-memory object,
// closed to group and other users, and at least the requested size.
enum class SectionRefusal {
  kNone,             // opened
  kAbsent,           // nothing by that name (section_open_existing only)
  kNoAccess,         // it may not be opened for reading and writing
  kNotOurs,          // it belongs to another user
  kNotSharedMemory,  // it is not a plain shared-memory object
  kOpenToOthers,     // group or other users may read or write it
  kEmpty,            // size 0, its creator gone before sizing it (observers only; openers size it)
  kTooSmall,         // smaller than the requested size
  kFailed,           // the system refused for another reason
};

// Creates the section zero-filled at `size` bytes if it does not exist, or
// opens the existing one with its content. Returns null on any failure, and
// then says why in `*why` if given. On POSIX an existing object that is
// refused is left unchanged, except that one of ours of size 0 (a creator
// stopped between making and sizing it) is sized: sizing to the full size is
// the same operation whoever does it first.
Section* section_open(const char* name, std::size_t size, SectionRefusal* why = nullptr);

// Opens the section only if it exists already, with the same checks as
// section_open; never creates it, and changes nothing, not even the size of
// an empty object. For observers (a status tool) that must not bring a
// region into being by looking at it. Null (kAbsent) when it is absent.
Section* section_open_existing(const char* name, std::size_t size, SectionRefusal* why = nullptr);

// How a user gets rid of a refused object under `name`, in one sentence.
std::string section_removal_hint(const char* name);

// The object that opening `name` looks for, as a user finds it: POSIX the
// shared-memory object's file (/dev/shm/qz-...), Windows `name` itself.
std::string section_object_text(const char* name);

// Why no section `name` exists, and what brings one, for a message: POSIX
// names QZ_SESSION as it stands, which chooses the object.
std::string section_absent_hint(const char* name);

// Why an object under `name` is refused (section_open's `why`), in words:
// what is wrong with it and how to remove it; "" for kNone and kAbsent.
std::string section_refusal_reason(SectionRefusal refusal, const char* name, std::size_t size);

// A failed open of `name` (refusal not kNone), to follow "the region ":
// which object was looked for, why it is not used, and what to do.
std::string section_failure_text(SectionRefusal refusal, const char* name, std::size_t size);

// Maps the first `length` bytes of the section read-write (the whole section,
// or a prefix of it). Returns null on failure, and when `length` exceeds the
// section's size.
void* section_map(Section* section, std::size_t length);

// Whether the section still holds at least `length` bytes (the length of a
// view of it). POSIX: a process of the same user can truncate the object,
// and touching a mapped page past its new end raises SIGBUS; a reader that
// asks first (fstat) keeps clear of it, all but for a truncation between
// the question and the read. Windows: a section never shrinks; true.
bool section_holds(Section* section, std::size_t length);

// Guarded views, for a library that lives in other people's programs
// (POSIX). A touch of a page of a guarded view past the end of an object
// that another process has truncated, instead of raising SIGBUS into the
// program, finds the whole view replaced by zero pages of this process's
// own, and is counted. A caller reads the count before it touches the view
// and compares after: two loads and a comparison, where asking the system
// for the object's size (section_holds) is a system call that costs several
// times a small read. Until a fault the view is the object's, as any other.
// A SIGBUS of any other memory, or one sent by another process, goes to
// the handler the program had before the first guarded view (the default
// ends the program, as it would have). A program that installs a handler of
// its own afterwards and does not pass faults on takes the guard's place.
// Windows: a section cannot shrink, views are not guarded, and there are no
// counts.
//
// `count` only grows, by one for each fault; the view shows the object
// while `whole_at`, the count at which it last became the object's own,
// equals it.
struct ViewFaults {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> whole_at{0};
};

// The guarded views one process can hold at once: the fault handler looks
// the faulting address up in a fixed table, since it can neither lock nor
// allocate.
inline constexpr std::size_t kGuardedViews = 64;

// Like section_map, and the view is guarded. One guarded view per section,
// kGuardedViews in a process: past that (or when the handler cannot be
// installed) no view is made, rather than one a truncation would turn
// into a SIGBUS that ends the program; `*no_guard`, if given, then says so.
// Closing a guarded view frees its place.
void* section_map_guarded(Section* section, std::size_t length, bool* no_guard = nullptr);

// The counts of the section's guarded view, null if it has none.
const ViewFaults* section_view_faults(const Section* section);

// After a fault: maps the object over the guarded view again, at the same
// address, if the object holds the view's length once more. True when the
// view shows the object (and always while no fault was counted).
bool section_view_restore(Section* section);

// Unmaps a view returned by section_map (or section_map_guarded) with the
// same length.
void section_unmap(void* view, std::size_t length);

// Closes the handle. Views made from it stay valid until unmapped.
void section_close(Section* section);

// POSIX: removes the named object, so that the next opener starts from zeros
// (Windows drops a section with its last handle; POSIX keeps it until
// removed). For tests and tools; a no-op on Windows. Returns false if there
// was nothing to remove or it could not be removed.
bool section_remove(const char* name);

// For tests: a fault seam in section_open, called (while set) between an
// exclusive create that found the object already there and the open of that
// object, where another process may remove it (POSIX; Windows creates or
// opens in one call and never calls it). Null restores the default.
using SectionBetweenOpens = void (*)(const char* posix_name);
void set_section_between_opens(SectionBetweenOpens seam);

// POSIX: the shared-memory object name that `name` maps to. Windows: `name`.
std::string section_posix_name(const char* name);

}  // namespace qz::platform
