/*
 * Opens and maps the two named shared-memory sections, audio and MIDI, and releases them. A
 * MappedSection opens its section and then maps it; a refusal at either step is kept as a reason
 * and a text for the caller to check, not thrown. It alone owns its handle and view, so moving
 * empties the source. The guarded view's fault counts later tell whether it is still whole.
 */
#include "consumer/regions.h"

#include <utility>

namespace qz::consumer {

using platform::SectionRefusal;

std::string refusal_text(SectionRefusal refusal, const char* name, std::size_t size) {
  std::string why;
  switch (refusal) {
    case SectionRefusal::kNone:
    case SectionRefusal::kAbsent: return {};
    case SectionRefusal::kNoAccess: why = "it may not be opened for reading and writing"; break;
    case SectionRefusal::kNotOurs: why = "it belongs to another user"; break;
    case SectionRefusal::kNotSharedMemory: why = "it is not a shared-memory section"; break;
    case SectionRefusal::kOpenToOthers:
      why = "other users may read or write it (mode wider than 0600), so anyone could write into the stream";
      break;
    case SectionRefusal::kEmpty:
      why = "its size is 0: its creator stopped before sizing it (the next plug-in or capture to open it sizes it)";
      break;
    case SectionRefusal::kTooSmall: why = "it is smaller than the region's " + std::to_string(size) + " bytes"; break;
    case SectionRefusal::kFailed: why = "the system would not open it"; break;
  }
  return why + "; " + platform::section_removal_hint(name);
}

MappedSection::MappedSection(const char* name, std::size_t size, OpenMode mode, Truncation truncation) : size_(size) {
  section_ = mode == OpenMode::create_or_open ? platform::section_open(name, size, &refusal_)
                                              : platform::section_open_existing(name, size, &refusal_);
  if (section_ == nullptr) {
    absent_ = refusal_ == SectionRefusal::kAbsent;
    error_ = std::string(absent_ ? "does not exist (yet): " : "is refused: ") + name;
    // An absent section reads "does not exist (yet): NAME"; a refused one reads "is refused: NAME:
    // reason; hint".
    if (!absent_) error_ += ": " + refusal_text(refusal_, name, size);
    return;
  }
  view_ = truncation == Truncation::guarded ? platform::section_map_guarded(section_, size)
                                            : platform::section_map(section_, size);
  faults_ = platform::section_view_faults(section_);
  // section_ stays open after a failed mapping; reset() closes it later and skips the unmap.
  if (view_ == nullptr) {
    refusal_ = SectionRefusal::kTooSmall;
    error_ = std::string("cannot be mapped whole: ") + name + ": " + refusal_text(refusal_, name, size);
  }
}

MappedSection::~MappedSection() { reset(); }

MappedSection::MappedSection(MappedSection&& other) noexcept
    : section_(std::exchange(other.section_, nullptr)),
      view_(std::exchange(other.view_, nullptr)),
      faults_(std::exchange(other.faults_, nullptr)),
      size_(other.size_),
      absent_(other.absent_),
      refusal_(other.refusal_),
      error_(std::move(other.error_)) {}

MappedSection& MappedSection::operator=(MappedSection&& other) noexcept {
  if (this != &other) {
    // Must run before size_ is overwritten, since the old view is unmapped with its own size.
    reset();
    section_ = std::exchange(other.section_, nullptr);
    view_ = std::exchange(other.view_, nullptr);
    faults_ = std::exchange(other.faults_, nullptr);
    size_ = other.size_;
    absent_ = other.absent_;
    refusal_ = other.refusal_;
    error_ = std::move(other.error_);
  }
  return *this;
}

void MappedSection::reset() {
  // Views before handles, as every party releases them.
  if (view_ != nullptr) platform::section_unmap(view_, size_);
  if (section_ != nullptr) platform::section_close(section_);
  // Cleared so that a second reset() releases nothing twice.
  view_ = nullptr;
  faults_ = nullptr;
  section_ = nullptr;
}

bool MappedSection::restore(std::uint64_t* mark) const {
  if (!platform::section_view_restore(section_)) return false;
  *mark = faults_->whole_at.load(std::memory_order_acquire);
  // The view is whole if no fault was counted since it last was: whole_at 3 with count 3 passes
  // and marks 3, while count 4 fails. A fault between the two loads also makes them differ.
  return *mark == faults_->count.load(std::memory_order_acquire);
}

// Both sections are tried even if the first fails, so each needs its own check.
Regions::Regions(OpenMode mode, Truncation truncation)
    : audio_(audio::kSectionName, audio::kSectionSize, mode, truncation),
      midi_(midi::kSectionName, midi::kSectionSize, mode, truncation) {}

}  // namespace qz::consumer
