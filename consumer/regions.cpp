#include "consumer/regions.h"

#include <utility>

namespace qz::consumer {

MappedSection::MappedSection(const char* name, std::size_t size, OpenMode mode) : size_(size) {
  section_ = mode == OpenMode::create_or_open ? platform::section_open(name, size)
                                              : platform::section_open_existing(name, size);
  if (section_ == nullptr) {
    absent_ = mode == OpenMode::existing_only;
    error_ = std::string(absent_ ? "does not exist (yet), or cannot be opened: " : "cannot be created or opened: ") +
             name;
    return;
  }
  view_ = platform::section_map(section_, size);
  if (view_ == nullptr) error_ = std::string("cannot be mapped whole: ") + name;
}

MappedSection::~MappedSection() { reset(); }

MappedSection::MappedSection(MappedSection&& other) noexcept
    : section_(std::exchange(other.section_, nullptr)),
      view_(std::exchange(other.view_, nullptr)),
      size_(other.size_),
      absent_(other.absent_),
      error_(std::move(other.error_)) {}

MappedSection& MappedSection::operator=(MappedSection&& other) noexcept {
  if (this != &other) {
    reset();
    section_ = std::exchange(other.section_, nullptr);
    view_ = std::exchange(other.view_, nullptr);
    size_ = other.size_;
    absent_ = other.absent_;
    error_ = std::move(other.error_);
  }
  return *this;
}

void MappedSection::reset() {
  // Views before handles, as every party releases them.
  if (view_ != nullptr) platform::section_unmap(view_, size_);
  if (section_ != nullptr) platform::section_close(section_);
  view_ = nullptr;
  section_ = nullptr;
}

Regions::Regions(OpenMode mode)
    : audio_(audio::kSectionName, audio::kSectionSize, mode), midi_(midi::kSectionName, midi::kSectionSize, mode) {}

}  // namespace qz::consumer
