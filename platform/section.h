// Named shared-memory sections: the one way the plug-ins and the consumer
// meet. Handles and views are separate objects because callers release views
// before handles, and must be able to tell (and report) a missing handle and
// a missing view alike.
//
// Windows: a paging-file backed section by its name, "Local\" included.
// POSIX stand-in: a POSIX shared-memory object, named by section_posix_name().
#pragma once

#include <cstddef>
#include <string>

namespace qz::platform {

// Opaque handle of an open section.
struct Section;

// Creates the section zero-filled at `size` bytes if it does not exist, or
// opens the existing one with its content. Returns null on any failure; on
// POSIX an existing object that is too small or belongs to another user is a
// failure too, and is left unchanged.
Section* section_open(const char* name, std::size_t size);

// Opens the section only if it exists already, with the same checks as
// section_open; never creates it. For observers (a status tool) that must
// not bring a region into being by looking at it. Null when it is absent.
Section* section_open_existing(const char* name, std::size_t size);

// Maps the first `length` bytes of the section read-write (the whole section,
// or a prefix of it). Returns null on failure, and when `length` exceeds the
// section's size.
void* section_map(Section* section, std::size_t length);

// Unmaps a view returned by section_map with the same length.
void section_unmap(void* view, std::size_t length);

// Closes the handle. Views made from it stay valid until unmapped.
void section_close(Section* section);

// POSIX: removes the named object, so that the next opener starts from zeros
// (Windows drops a section with its last handle; POSIX keeps it until
// removed). For tests and tools; a no-op on Windows. Returns false if there
// was nothing to remove or it could not be removed.
bool section_remove(const char* name);

// POSIX: the shared-memory object name that `name` maps to. Windows: `name`.
std::string section_posix_name(const char* name);

}  // namespace qz::platform
