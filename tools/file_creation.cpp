#include "tools/file_creation.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "platform/output_file.h"
#include "platform/clock.h"
#include "tools/utf8_path.h"

namespace qz::consumer {
namespace {

// Names tried for a temporary file before giving up: a folder where this
// many random names are all taken is one somebody is filling on purpose.
constexpr int kTemporaryNameTries = 32;

// The folder part of a path, with its last separator ("" for a bare name).
std::string folder_of(const std::string& path) {
#if defined(_WIN32)
  const std::size_t end = path.find_last_of("/\\:");
#else
  const std::size_t end = path.find_last_of('/');
#endif
  return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

std::uint32_t random_word() {
  // random_device may be unavailable; the clock, the process id and a count
  // of the calls then still differ between two captures and two calls.
  static std::uint64_t calls = 0;
  std::uint64_t x = static_cast<std::uint64_t>(platform::monotonic_ns()) ^
                    (static_cast<std::uint64_t>(platform::process_id()) << 32) ^ (++calls * 0x9E3779B97F4A7C15u);
  try {
    std::random_device device;
    x ^= (static_cast<std::uint64_t>(device()) << 32) | device();
  } catch (...) {
  }
  // The finaliser of splitmix64: every input bit moves every output bit.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return static_cast<std::uint32_t>((x ^ (x >> 31)) >> 32);
}

}  // namespace

std::FILE* create_file(const std::string& path, FileCreation creation, std::string* error, bool* name_taken) {
  if (name_taken != nullptr) *name_taken = false;
  if (creation == FileCreation::kReplace) {
    // Made under a name of its own and renamed over the name: a rename
    // replaces the name itself, a link there included, and never leaves a
    // moment without a file. (Removing the name first would not do: Wine
    // deletes what a link points to.)
    std::string made;
    std::FILE* file = create_beside(path, &made, error);
    if (file == nullptr) return nullptr;
    std::error_code renamed;
    std::filesystem::rename(utf8_path(made), utf8_path(path), renamed);
    if (!renamed) return file;
    if (error) *error = path + ": cannot replace it: " + renamed.message();
    std::fclose(file);
    remove_made_file(made);
    return nullptr;
  }
  int why = 0;
  std::FILE* file = platform::create_new_file(path, &why);
  if (file == nullptr) {
    if (name_taken != nullptr) *name_taken = why == EEXIST;
    if (error) *error = path + ": cannot create: " + std::strerror(why);
  }
  return file;
}

void remove_made_file(const std::string& path) {
  int ignored = 0;
  platform::remove_file_name(path, &ignored);
}

std::FILE* create_beside(const std::string& path, std::string* temporary, std::string* error) {
  int why = EEXIST;
  for (int attempt = 0; attempt < kTemporaryNameTries && why == EEXIST; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "qzcapture-%08x.partial", static_cast<unsigned>(random_word()));
    *temporary = folder_of(path) + name;
    if (std::FILE* file = platform::create_new_file(*temporary, &why)) return file;
  }
  if (error) *error = path + ": cannot create a file beside it: " + std::strerror(why);
  return nullptr;
}

}  // namespace qz::consumer
