// How the tools make the files they write: every name by one exclusive
// create (platform/output_file.h), so that nothing already there, a link
// another user planted included, is written through, and of two captures
// started on the same names only one gets them. A file that replaces
// another (-y, and the finished MIDI file) is made under a unique name
// beside it and renamed over it: the rename replaces the name, a link by
// that name included, and never what the link points to.
#pragma once

#include <cstdio>
#include <string>

namespace qz::consumer {

// Whether a writer's open may take the place of a file already there.
enum class FileCreation { kNew, kReplace };

// Creates `path` for writing. With kReplace, the new file takes the place
// of whatever file or link has the name (a directory it cannot: that
// fails). Null on failure,
// with `*error` as "path: reason"; `*name_taken` tells whether the failure
// was that the name exists.
std::FILE* create_file(const std::string& path, FileCreation creation, std::string* error,
                       bool* name_taken = nullptr);

// Removes a file the tool made (a take that never began, a journal whose
// events are in the MIDI file), by the same system calls that made it.
void remove_made_file(const std::string& path);

// Creates a file of a name of its own in the folder of `path`
// ("qzcapture-<8 hex digits>.partial", short enough beside any name that
// fits), whose name goes to `*temporary`: for writing what is then renamed
// over `path`.
std::FILE* create_beside(const std::string& path, std::string* temporary, std::string* error);

}  // namespace qz::consumer
