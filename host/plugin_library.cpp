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
// The system's sentence for an error code, in UTF-8 and without its line
// break; "unknown error" when it has none.
std::string system_message(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n != 0 && text != nullptr) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
      message.resize(static_cast<std::size_t>(bytes));
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), message.data(), bytes, nullptr, nullptr);
    }
  }
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                              message.back() == '.'))
    message.pop_back();
  return message.empty() ? "unknown error" : message;
}

}  // namespace

bool open_plugin_library(const std::string& path, void** handle, ExtMain* entry, std::string* error) {
  const std::wstring wide = widen(path);
  if (wide.empty()) {
    *error = "not a valid UTF-8 path: " + path;
    return false;
  }
  // A plug-in's dependencies are looked for in its own folder and then where
  // the host's program lies (the application folder, where MaxAPI.dll and
  // MaxAudio.dll are), then the system's. LOAD_WITH_ALTERED_SEARCH_PATH
  // would put the plug-in's folder in place of the application folder, and
  // the host libraries beside the program would not be found (error 126).
  HMODULE module =
      LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) {
    const DWORD code = GetLastError();
    *error = "LoadLibraryExW failed: " + system_message(code) + " (error " + std::to_string(code) + ")";
    return false;
  }
  FARPROC symbol = GetProcAddress(module, "ext_main");
  if (symbol == nullptr) {
    const DWORD code = GetLastError();
    FreeLibrary(module);
    *error = "GetProcAddress(ext_main) failed: the file exports no ext_main: " + system_message(code) + " (error " +
             std::to_string(code) + ")";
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
    *error = std::string("dlopen failed: ") + (why != nullptr ? why : "no reason given");
    return false;
  }
  dlerror();
  void* symbol = dlsym(library, "ext_main");
  if (symbol == nullptr) {
    const char* why = dlerror();
    *error = std::string("dlsym(ext_main) failed: the file exports no ext_main: ") +
             (why != nullptr ? why : "no reason given");
    dlclose(library);
    return false;
  }
  *handle = library;
  *entry = reinterpret_cast<ExtMain>(symbol);
  return true;
}

void close_plugin_library(void* handle) { dlclose(handle); }

#endif

}  // namespace qz::host::detail
