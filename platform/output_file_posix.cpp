/*
 * Creates, removes and resizes files through POSIX calls, writing `*error` only on failure.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/output_file.h"

namespace qz::platform {

std::FILE* create_new_file(const std::string& path, int* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    *error = errno;
    // errno is saved before this clean-up, whose calls may overwrite it.
    close(fd);
    unlink(path.c_str());  // made just now, by us
  }
  return file;
}

bool remove_file_name(const std::string& path, int* error) {
  // unlink() refuses a directory (remove() would take an empty one).
  if (unlink(path.c_str()) == 0) return true;
  *error = errno;
  return false;
}

bool resize_open_file(std::FILE* file, std::uint64_t size, int* error) {
  // Flushed first: bytes left in the stdio buffer would otherwise be written after the cut and
  // could lengthen the file again.
  if (std::fflush(file) != 0 || ftruncate(fileno(file), static_cast<off_t>(size)) != 0) {
    *error = errno;
    return false;
  }
  return true;
}

}  // namespace qz::platform
