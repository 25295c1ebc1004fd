// Opening a plug-in file and finding its entry, the one place of the
// stand-in host that calls the system's dynamic loader.
#pragma once

#include <string>

namespace qz::host::detail {

using ExtMain = void (*)(void*);

// Opens the shared library at `path` (UTF-8), resolving every symbol now, so
// that a plug-in calling a host function we do not provide fails here, at
// load, as it would in the real host. On success sets `handle` (the same
// value for the same file, however often it is opened) and `entry`.
bool open_plugin_library(const std::string& path, void** handle, ExtMain* entry, std::string* error);

// Drops one reference taken by open_plugin_library.
void close_plugin_library(void* handle);

}  // namespace qz::host::detail
