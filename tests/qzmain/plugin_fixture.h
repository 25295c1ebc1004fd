// The qzmain~ plug-in file as a user installs it, loaded into the stand-in
// host, and the test's own view of the audio region, as the consumer has.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/audio_region.h"
#include "host/runner.h"
#include "platform/clock.h"
#include "platform/section.h"
#include "tests/qzmain/region_fixture.h"
#include "tests/support/process.h"

namespace qz::audio::test {

using Lines = std::vector<std::string>;

inline std::string plugin_path() { return qz::test::plugin_file(host::plugin_file_name("qzmain~")); }

// The host calls that loading the plug-in made. The host calls ext_main once
// per process, so the first load's log serves every test.
inline const Lines& registration_calls() {
  static const Lines log = [] {
    host::clear_calls();
    std::string error;
    EXPECT_TRUE(host::load_plugin(plugin_path(), &error)) << error;
    return host::calls();
  }();
  return log;
}

// The region, mapped whole, as another party sees it. Creates it if no one
// has yet (zero-filled).
class RegionView {
 public:
  RegionView()
      : section_(platform::section_open(kSectionName, kSectionSize)),
        region_(section_ != nullptr ? static_cast<AudioRegion*>(platform::section_map(section_, kSectionSize))
                                    : nullptr) {}
  ~RegionView() {
    platform::section_unmap(region_, kSectionSize);
    platform::section_close(section_);
  }
  RegionView(const RegionView&) = delete;
  RegionView& operator=(const RegionView&) = delete;

  bool ok() const { return region_ != nullptr; }
  AudioRegion& region() { return *region_; }
  AudioHeader& header() { return region_->header; }
  // What the consumer does to open capture: a deadline a little ahead.
  void open_capture() { header().capture_deadline.exchange(platform::tick_ms() + 2000); }

 private:
  platform::Section* section_;
  AudioRegion* region_;
};

inline bool run_block(void* object, const Block& block) {
  return host::perform(object, const_cast<double**>(block.ins), 2, static_cast<long>(block.frames()));
}

// Frees the instances a test made, also when it fails part way, so that the
// next test of the process starts without them: under Windows a section
// lives as long as a handle on it.
class QzmainPluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registration_calls(); }
  void SetUp() override {
    platform::section_remove(kSectionName);  // POSIX keeps a region until removed
    host::clear_calls();
    host::clear_console();
  }
  void TearDown() override {
    for (void* object : objects_) host::free_object(object);
    objects_.clear();
  }

  void* create() {
    void* object = host::create_object("qzmain~");
    if (object != nullptr) objects_.push_back(object);
    return object;
  }
  void free(void* object) {
    std::erase(objects_, object);
    host::free_object(object);
  }

  std::vector<void*> objects_;
};

}  // namespace qz::audio::test
