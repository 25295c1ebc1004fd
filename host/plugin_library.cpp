#include "host/plugin_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace qz::host::detail {

#if defined(_WIN32)

namespace {
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
}  // namespace

bool open_plugin_library(const std::string& path, void** handle, ExtMain* entry, std::string* error) {
  const std::wstring wide = widen(path);
  if (wide.empty()) {
    *error = "not a valid UTF-8 path: " + path;
    return false;
  }
  // The plug-in's own folder first for its dependencies, as the host does.
  HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    *error = "LoadLibraryW(" + path + ") failed with error " + std::to_string(GetLastError());
    return false;
  }
  FARPROC symbol = GetProcAddress(module, "ext_main");
  if (symbol == nullptr) {
    FreeLibrary(module);
    *error = path + " exports no ext_main";
    return false;
  }
  *handle = module;
  *entry = reinterpret_cast<ExtMain>(reinterpret_cast<void (*)()>(symbol));
  return true;
}

void close_plugin_library(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }

#else

bool open_plugin_library(const std::string& path, void** handle, ExtMain* entry, std::string* error) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : "dlopen(" + path + ") failed";
    return false;
  }
  void* symbol = dlsym(library, "ext_main");
  if (symbol == nullptr) {
    dlclose(library);
    *error = path + " exports no ext_main";
    return false;
  }
  *handle = library;
  *entry = reinterpret_cast<ExtMain>(symbol);
  return true;
}

void close_plugin_library(void* handle) { dlclose(handle); }

#endif

}  // namespace qz::host::detail
