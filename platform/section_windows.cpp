/*
 * Backs the section and clock calls with Windows file mappings and system counters. A Section
 * pointer here is the mapping's HANDLE under another type, so there is no object behind it to
 * dereference. Both open calls pass their handle through one helper that turns the last error into
 * a refusal. The caller then maps a view from the handle, unmaps it and closes the handle, and the
 * guard and fault calls reduce to constants or to plain mapping.
 */
#include <windows.h>

#include <string>

#include "platform/clock.h"
#include "platform/section.h"

namespace qz::platform {
namespace {

// Section names are ASCII by construction; widen them for the W calls.
std::wstring widen(const char* name) {
  std::wstring wide;
  // Going through unsigned char keeps a byte above 0x7F from being sign-extended: 0xE9 becomes
  // 0x00E9, not 0xFFE9.
  for (const char* p = name; *p != '\0'; ++p) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
  return wide;
}

// The last error is read only for a null handle, so a successful open that found an existing
// object still reports kNone.
Section* opened_or_why(HANDLE handle, SectionRefusal* why) {
  if (why != nullptr) {
    if (handle != nullptr) {
      *why = SectionRefusal::kNone;
    } else {
      const DWORD error = GetLastError();
      *why = error == ERROR_FILE_NOT_FOUND  ? SectionRefusal::kAbsent
             : error == ERROR_ACCESS_DENIED ? SectionRefusal::kNoAccess
             : error == ERROR_INVALID_HANDLE ? SectionRefusal::kNotSharedMemory  // another kind of named object
                                             : SectionRefusal::kFailed;
    }
  }
  return static_cast<Section*>(handle);
}

}  // namespace

Section* section_open(const char* name, std::size_t size, SectionRefusal* why) {
  // Widened to 64 bits first, because shifting a 32-bit size_t by 32 is undefined. A size of
  // 0x100000010 is passed as high 1 and low 0x10.
  const auto size64 = static_cast<unsigned long long>(size);
  HANDLE handle = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                     static_cast<DWORD>(size64 >> 32),
                                     static_cast<DWORD>(size64 & 0xFFFFFFFFull), widen(name).c_str());
  return opened_or_why(handle, why);
}

Section* section_open_existing(const char* name, std::size_t /*size*/, SectionRefusal* why) {
  // A mapping of the whole size fails later if the section is smaller.
  return opened_or_why(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, widen(name).c_str()), why);
}

std::string section_removal_hint(const char* /*name*/) {
  return "it goes when every program that holds it open has closed it";
}

std::string section_object_text(const char* name) { return name; }

std::string section_absent_hint(const char* name) {
  return std::string(name) + "; the first plug-in or consumer to open it in this user's session creates it";
}

void* section_map(Section* section, std::size_t length) {
  if (section == nullptr) return nullptr;
  // A length of 0 maps the whole section here, whereas the POSIX version returns null for it.
  return MapViewOfFile(static_cast<HANDLE>(section), FILE_MAP_ALL_ACCESS, 0, 0, length);
}

bool section_holds(Section* section, std::size_t /*length*/) { return section != nullptr; }

void* section_map_guarded(Section* section, std::size_t length, bool* no_guard) {
  if (no_guard != nullptr) *no_guard = false;  // a section never shrinks: there is nothing to guard
  return section_map(section, length);
}

const ViewFaults* section_view_faults(const Section* /*section*/) { return nullptr; }

bool section_view_restore(Section* section) { return section != nullptr; }

void section_unmap(void* view, std::size_t /*length*/) {
  if (view != nullptr) UnmapViewOfFile(view);
}

// Views still mapped stay valid after this, since each one keeps the mapping object alive.
void section_close(Section* section) {
  if (section != nullptr) CloseHandle(static_cast<HANDLE>(section));
}

// CreateFileMappingW creates or opens in one call, so there is no gap in which to run the seam.
void set_section_between_opens(SectionBetweenOpens /*seam*/) {}

bool section_remove(const char* /*name*/) { return false; }

std::string section_posix_name(const char* name) { return name; }

std::uint64_t tick_ms() { return GetTickCount64(); }

// These are raw counter ticks at the rate QueryPerformanceFrequency gives, not the nanoseconds of
// the POSIX version.
std::uint64_t high_resolution_counter() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<std::uint64_t>(counter.QuadPart);
}

std::uint32_t process_id() { return GetCurrentProcessId(); }

}  // namespace qz::platform
