// Opening the two bridge regions from the consumer side.
//
// A capturing consumer opens them like every other party: create if absent,
// open if present, so that it may start before or after the plug-ins. An
// observer (qzstat) opens only what exists, so that looking never brings a
// region into being.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "platform/section.h"

namespace qz::consumer {

enum class OpenMode { create_or_open, existing_only };

// How a view meets another process truncating its object (POSIX): a call
// that asks for the size first (a system call) and is refused, or a guarded
// view whose fault is survived (platform/section.h). The reader library
// guards its views, since it lives in other people's programs and is called
// for every small read; our own tools check, and catch SIGBUS themselves.
enum class Truncation { checked, guarded };

// One named section mapped whole; unmaps the view before closing the handle.
class MappedSection {
 public:
  MappedSection() = default;
  MappedSection(const char* name, std::size_t size, OpenMode mode, Truncation truncation = Truncation::checked);
  ~MappedSection();
  MappedSection(MappedSection&& other) noexcept;
  MappedSection& operator=(MappedSection&& other) noexcept;
  MappedSection(const MappedSection&) = delete;
  MappedSection& operator=(const MappedSection&) = delete;

  void* view() const { return view_; }
  bool ok() const { return view_ != nullptr; }
  // Why opening failed ("" when ok): absent (existing_only) or unusable.
  const std::string& error() const { return error_; }
  bool absent() const { return absent_; }
  // Mapped, and the object still holds the whole view: false once another
  // process has truncated it (POSIX), when touching the view could fault.
  // A guarded view knows it from its fault count; it is false there after
  // a fault, until the object has its size back and the view is mapped
  // from it again.
  bool intact() const {
    std::uint64_t mark = 0;
    return begin_touch(&mark);
  }
  // One call that touches the view: begin_touch says whether it may start
  // and notes in `*mark` where the view's fault count stands;
  // touched_whole(mark) says afterwards whether every touch meanwhile, in
  // any thread, found the object whole. A guarded view that faulted has
  // read zeros in place of the region: what the call made of them is not
  // the region's. Unguarded views ask for the size at the start, and their
  // touches cannot fault without ending the process.
  bool begin_touch(std::uint64_t* mark) const {
    if (view_ == nullptr) return false;
    if (faults_ == nullptr) return platform::section_holds(section_, size_);
    *mark = faults_->count.load(std::memory_order_acquire);
    return *mark == faults_->whole_at.load(std::memory_order_acquire) || restore(mark);
  }
  bool touched_whole(std::uint64_t mark) const {
    return faults_ == nullptr || faults_->count.load(std::memory_order_acquire) == mark;
  }
  // How many times a touch of the view has found its object truncated (0
  // for a view that is not guarded): a caller that sees it move between two
  // of its calls knows the object lost what lay past its new end meanwhile.
  std::uint64_t truncations() const { return faults_ == nullptr ? 0 : faults_->count.load(std::memory_order_acquire); }
  // Why the object under the name is not used (kNone when ok, kAbsent when
  // there is none); a view that cannot be mapped whole counts as too small.
  platform::SectionRefusal refusal() const { return refusal_; }

 private:
  void reset();
  bool restore(std::uint64_t* mark) const;
  platform::Section* section_ = nullptr;
  void* view_ = nullptr;
  const platform::ViewFaults* faults_ = nullptr;
  std::size_t size_ = 0;
  bool absent_ = false;
  platform::SectionRefusal refusal_ = platform::SectionRefusal::kNone;
  std::string error_;
};

// Both regions. Either may be missing (see ok()/error() of each).
class Regions {
 public:
  explicit Regions(OpenMode mode, Truncation truncation = Truncation::checked);

  audio::AudioRegion* audio() const { return static_cast<audio::AudioRegion*>(audio_.view()); }
  midi::MidiRegion* midi() const { return static_cast<midi::MidiRegion*>(midi_.view()); }
  const MappedSection& audio_section() const { return audio_; }
  const MappedSection& midi_section() const { return midi_; }
  bool ok() const { return audio_.ok() && midi_.ok(); }
  bool intact() const { return audio_.intact() && midi_.intact(); }

 private:
  MappedSection audio_;
  MappedSection midi_;
};

}  // namespace qz::consumer
