// Sections in words, alike on every system: what the messages of the
// plug-ins' consoles, the reader library's details and qzstat say of an
// object that could not be had. What differs by system (which object, how
// to remove it) comes from section_posix.cpp or section_windows.cpp.
#include <string>

#include "platform/section.h"

namespace qz::platform {

std::string section_refusal_reason(SectionRefusal refusal, const char* name, std::size_t size) {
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
  return why + "; " + section_removal_hint(name);
}

std::string section_failure_text(SectionRefusal refusal, const char* name, std::size_t size) {
  if (refusal == SectionRefusal::kAbsent) return "does not exist (yet): " + section_absent_hint(name);
  return "is refused: " + section_object_text(name) + ": " + section_refusal_reason(refusal, name, size);
}

}  // namespace qz::platform
