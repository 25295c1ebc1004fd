// Opening the two bridge regions from the consumer side.
//
// A capturing consumer opens them like every other party: create if absent,
// open if present, so that it may start before or after the plug-ins. An
// observer (qzstat) opens only what exists, so that looking never brings a
// region into being.
#pragma once

#include <cstddef>
#include <string>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "platform/section.h"

namespace qz::consumer {

enum class OpenMode { create_or_open, existing_only };

// One named section mapped whole; unmaps the view before closing the handle.
class MappedSection {
 public:
  MappedSection() = default;
  MappedSection(const char* name, std::size_t size, OpenMode mode);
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
  bool intact() const { return view_ != nullptr && platform::section_holds(section_, size_); }
  // Why the object under the name is not used (kNone when ok, kAbsent when
  // there is none); a view that cannot be mapped whole counts as too small.
  platform::SectionRefusal refusal() const { return refusal_; }

 private:
  void reset();
  platform::Section* section_ = nullptr;
  void* view_ = nullptr;
  std::size_t size_ = 0;
  bool absent_ = false;
  platform::SectionRefusal refusal_ = platform::SectionRefusal::kNone;
  std::string error_;
};

// A refused object in words: what is wrong with it, and how to remove it.
std::string refusal_text(platform::SectionRefusal refusal, const char* name, std::size_t size);

// Both regions. Either may be missing (see ok()/error() of each).
class Regions {
 public:
  explicit Regions(OpenMode mode);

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
