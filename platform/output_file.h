// Files the tools write. A folder they write into may be shared with other
// users (a world-writable scratch folder) or with a second copy of the same
// tool, so a name is only ever claimed by one exclusive create: a file, a
// directory or a link already there (a dangling link included) makes the
// create fail rather than be written through or truncated, and of two
// processes that create the same name at once exactly one gets it.
//
// POSIX: open(O_CREAT | O_EXCL | O_NOFOLLOW), mode 0666 less the umask.
// Windows: CreateFileW(CREATE_NEW) with FILE_FLAG_OPEN_REPARSE_POINT, so
// that a symbolic link or junction is the name itself, never its target;
// shared for deleting too, so that the file can be renamed while open.
// Paths are UTF-8 on both.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qz::platform {

// Creates `path` for writing (binary), only if nothing by that name exists.
// Null on failure, with `*error` an errno value: EEXIST when the name is
// taken.
std::FILE* create_new_file(const std::string& path, int* error);

// Removes the file `path`, one the tool made; never a directory. False
// with `*error` (an errno value) on failure.
bool remove_file_name(const std::string& path, int* error);

// Sets the size of the open `file` to `size` bytes, cutting what lies past
// them, after handing it what its buffer holds. False with `*error`.
bool resize_open_file(std::FILE* file, std::uint64_t size, int* error);

}  // namespace qz::platform
