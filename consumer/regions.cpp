/*
 * Opens each shared section in two steps, a handle and then a view of its whole size, and turns a
 * failure of either into a refusal code and text instead of throwing. Callers therefore test ok()
 * after construction. The handle, view and fault counters move between objects as one set, and
 * reset() is the one place that releases them. Regions builds two such sections with the same mode
 * and truncation policy, and one can fail without the other.
 */
#include "consumer/regions.h"

#include <utility>

namespace qz::consumer {

using platform::SectionRefusal;

MappedSection::MappedSection(const char* name, std::size_t size, OpenMode mode, Truncation truncation) : size_(size) {
  section_ = mode == OpenMode::create_or_open ? platform::section_open(name, size, &refusal_)
                                              : platform::section_open_existing(name, size, &refusal_);
  if (section_ == nullptr) {
    absent_ = refusal_ == SectionRefusal::kAbsent;
    error_ = platform::section_failure_text(refusal_, name, size);
    return;
  }
  bool no_guard = false;
  view_ = truncation == Truncation::guarded ? platform::section_map_guarded(section_, size, &no_guard)
                                            : platform::section_map(section_, size);
  faults_ = platform::section_view_faults(section_);
  // Tested before the null view, so that running out of guards is not reported as an object that
  // is too small. The handle stays open until reset().
  if (no_guard) {
    refusal_ = SectionRefusal::kFailed;
    error_ = std::string("cannot be guarded: ") + name + ": this process already holds " +
             std::to_string(platform::kGuardedViews) +
             " guarded views (two for each regions handle open at once); close one first";
    return;
  }
  if (view_ == nullptr) {
    refusal_ = SectionRefusal::kTooSmall;
    error_ = "cannot be mapped whole: " + platform::section_object_text(name) + ": " +
             platform::section_refusal_reason(refusal_, name, size);
  }
}

MappedSection::~MappedSection() { reset(); }

// The source is left with null pointers, so its destructor releases nothing and its ok() is false.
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
    // Runs before size_ is overwritten, since unmapping needs the old view's length.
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
  view_ = nullptr;
  faults_ = nullptr;
  section_ = nullptr;
}

bool MappedSection::restore(std::uint64_t* mark) const {
  if (!platform::section_view_restore(section_)) return false;
  *mark = faults_->whole_at.load(std::memory_order_acquire);
  // A fault after the remapping moves count past whole_at, for example 4 against 3, and the touch
  // is refused.
  return *mark == faults_->count.load(std::memory_order_acquire);
}

Regions::Regions(OpenMode mode, Truncation truncation)
    : audio_(audio::kSectionName, audio::kSectionSize, mode, truncation),
      midi_(midi::kSectionName, midi::kSectionSize, mode, truncation) {}

}  // namespace qz::consumer
