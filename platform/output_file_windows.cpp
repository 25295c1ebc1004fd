#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "platform/output_file.h"

namespace qz::platform {
namespace {

std::wstring widen_utf8(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// The errno value a tool's message names for a system error.
int errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY: return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    default: return EIO;
  }
}

}  // namespace

std::FILE* create_new_file(const std::string& path, int* error) {
  const std::wstring wide = widen_utf8(path);
  if (wide.empty()) {
    *error = EINVAL;  // empty, or not UTF-8
    return nullptr;
  }
  // Shared for reading and writing as fopen() shares a file, so that a
  // player may open the WAV while it is recorded, and for deleting, so that
  // a file made beside its name can be renamed over it while open.
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = errno_of(GetLastError());
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  std::FILE* file = fd < 0 ? nullptr : _fdopen(fd, "wb");
  if (file == nullptr) {
    *error = errno != 0 ? errno : EIO;
    if (fd >= 0) {
      _close(fd);
    } else {
      CloseHandle(handle);
    }
    DeleteFileW(wide.c_str());  // made just now, by us
  }
  return file;
}

bool remove_file_name(const std::string& path, int* error) {
  const std::wstring wide = widen_utf8(path);
  if (wide.empty()) {
    *error = EINVAL;
    return false;
  }
  if (DeleteFileW(wide.c_str())) return true;
  *error = errno_of(GetLastError());
  return false;
}

bool resize_open_file(std::FILE* file, std::uint64_t size, int* error) {
  if (std::fflush(file) != 0) {
    *error = errno;
    return false;
  }
  const errno_t failed = _chsize_s(_fileno(file), static_cast<long long>(size));
  if (failed != 0) {
    *error = failed;
    return false;
  }
  return true;
}

}  // namespace qz::platform
