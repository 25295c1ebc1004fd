// Main of every test program. Each test process gets a section namespace of
// its own (QZ_SESSION, inherited by the processes it starts), so that test
// programs running side by side never meet in a region, and removes what it
// left there at exit: POSIX keeps a shared-memory object until it is removed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "platform/clock.h"
#include "platform/section.h"

#if !defined(_WIN32)
#include <stdlib.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
#if !defined(_WIN32)
  const bool own_session = std::getenv("QZ_SESSION") == nullptr;
  if (own_session) {
    const std::string session = "test" + std::to_string(qz::platform::process_id());
    setenv("QZ_SESSION", session.c_str(), 1);
  }
#endif
  const int result = RUN_ALL_TESTS();
#if !defined(_WIN32)
  if (own_session) {
    qz::platform::section_remove(qz::audio::kSectionName);
    qz::platform::section_remove(qz::midi::kSectionName);
  }
#endif
  return result;
}
