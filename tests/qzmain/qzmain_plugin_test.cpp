// The qzmain~ external as a user installs it: the plug-in file built beside
// this program, loaded into the stand-in host, meeting the region by name.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/qzmain/page_faults.h"
#include "tests/qzmain/plugin_fixture.h"
#include "tests/support/open_handles.h"

namespace qz::audio::test {
namespace {

constexpr char kConnectionMessage[] = "Could not create a local Quazelle audio connection.";

bool all_zero(const void* memory, std::size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(memory);
  for (std::size_t i = 0; i < length; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

TEST_F(QzmainPluginTest, RegistersTheSignalClassQzmainWithDsp64Only) {
  const Lines expected = {"class_new qzmain~", "class_addmethod dsp64", "class_dspinit", "gensym box",
                          "class_register box"};
  EXPECT_EQ(registration_calls(), expected);
  const auto info = host::find_class("qzmain~");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->creation_arg_types.empty());
  ASSERT_EQ(info->methods.size(), 1u);
  EXPECT_EQ(info->methods[0].name, "dsp64");
  EXPECT_EQ(info->methods[0].arg_types, std::vector<int>{A_CANT});
  EXPECT_TRUE(info->signal_class);
  EXPECT_EQ(info->name_space, "box");
  EXPECT_TRUE(info->has_free_routine);
  EXPECT_FALSE(info->has_menu_routine);
  // The signal header, then section, view, token, sample rate, frame total.
  EXPECT_EQ(info->record_size, static_cast<long>(sizeof(t_pxobject) + 5 * 8));
}

// The region starts from a pattern, not from zeros, so that creation writing
// a 0 anywhere (a deadline, a write index) shows as well as any other value.
TEST_F(QzmainPluginTest, CreationMakesTwoSignalInletsAndWritesNothingIntoTheRegion) {
  RegionView view;
  ASSERT_TRUE(view.ok());
  std::memset(static_cast<void*>(&view.region()), 0x5A, kSectionSize);
  const std::vector<unsigned char> before(reinterpret_cast<const unsigned char*>(&view.region()),
                                          reinterpret_cast<const unsigned char*>(&view.region()) + kSectionSize);

  void* object = create();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(host::signal_inlets(object), 2);
  EXPECT_EQ(host::calls(), (Lines{"object_alloc", "z_dsp_setup 2"}));
  EXPECT_TRUE(host::console().empty());
  EXPECT_EQ(std::memcmp(before.data(), &view.region(), kSectionSize), 0);
}

TEST_F(QzmainPluginTest, CreationGivesNullOnlyWhenTheHostCannotAllocate) {
  host::set_object_alloc_fails(true);
  void* object = create();
  host::set_object_alloc_fails(false);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(host::calls(), Lines{"object_alloc"});
  EXPECT_TRUE(host::console().empty());
}

TEST_F(QzmainPluginTest, Dsp64RoundsTheSampleRateToTheNearestWholeHz) {
  struct Case {
    double host_rate;
    std::uint64_t stored;
  };
  const Case cases[] = {{44100.4, 44100}, {47999.5, 48000}, {48000.0, 48000}, {44099.6, 44100}, {96000.49, 96000}};
  RegionView view;
  ASSERT_TRUE(view.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_rate);
    void* object = create();
    ASSERT_NE(object, nullptr);
    host::clear_calls();
    ASSERT_TRUE(host::dsp(object, c.host_rate, 64));
    EXPECT_EQ(host::calls(), Lines{"dsp_add64"});
    const auto routines = host::perform_routines(object);
    ASSERT_EQ(routines.size(), 1u);
    EXPECT_EQ(routines[0].object, object);
    EXPECT_EQ(routines[0].flags, 0);
    EXPECT_EQ(routines[0].userparam, nullptr);
    ASSERT_TRUE(run_block(object, Block(64)));
    EXPECT_EQ(view.header().sample_rate.load(), c.stored);
    free(object);
  }
}

TEST_F(QzmainPluginTest, RegionThatCannotBeOpenedIsReportedOnceAndLeavesTheInstanceInert) {
  // Another object under the region's name, too small to be it: natively
  // the section cannot be opened, on Windows the view cannot be mapped.
  platform::Section* blocker = platform::section_open(kSectionName, 4096);
  ASSERT_NE(blocker, nullptr);
  void* blocked = platform::section_map(blocker, 4096);
  ASSERT_NE(blocked, nullptr);

  void* object = create();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(host::console(), Lines{kConnectionMessage});
  EXPECT_EQ(host::calls(), (Lines{"object_alloc", "z_dsp_setup 2", std::string("object_error ") + kConnectionMessage}));

  // Inert: its signal chain runs, and nothing reaches the region.
  ASSERT_TRUE(host::dsp(object, 48000.0, 64));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(run_block(object, Block(64)));
  EXPECT_TRUE(all_zero(blocked, 4096));

  host::clear_calls();
  free(object);
  EXPECT_EQ(host::calls(), Lines{"z_dsp_free"});
  EXPECT_EQ(host::console(), Lines{kConnectionMessage});  // nothing more, ever
  platform::section_unmap(blocked, 4096);
  platform::section_close(blocker);

  // With the small object gone (on Windows: its last handle closed, the
  // inert instance's among them) the region can be made at its full size.
  platform::section_remove(kSectionName);
  RegionView view;
  EXPECT_TRUE(view.ok());
}

TEST_F(QzmainPluginTest, FreeLeavesTheSignalChainFirstAndReleasesOnlyWhatItOwns) {
  RegionView view;
  ASSERT_TRUE(view.ok());
  void* owner = create();
  void* waiting = create();
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(waiting, nullptr);
  ASSERT_TRUE(host::dsp(owner, 48000.0, 64));
  ASSERT_TRUE(host::dsp(waiting, 44100.0, 64));
  ASSERT_TRUE(run_block(owner, Block(64)));  // claims
  view.open_capture();
  ASSERT_TRUE(run_block(owner, Block(64)));
  const HeaderWords owned = header_words(view.header());
  ASSERT_NE(owned[5], 0u);
  ASSERT_EQ(owned[2], 64u);

  // The waiting instance's blocks and its free leave the header as it is.
  ASSERT_TRUE(run_block(waiting, Block(64)));
  EXPECT_EQ(header_words(view.header()), owned);
  host::clear_calls();
  free(waiting);
  EXPECT_EQ(host::calls(), Lines{"z_dsp_free"});
  EXPECT_EQ(header_words(view.header()), owned);

  // At z_dsp_free the instance still owns the region: it leaves the signal
  // chain before it releases anything.
  struct AtDspFree {
    AudioHeader* header;
    std::uint64_t owner = 0;
  } at_dsp_free{&view.header()};
  host::set_call_observer(
      [](const std::string& call, void* context) {
        auto* seen = static_cast<AtDspFree*>(context);
        if (call == "z_dsp_free") seen->owner = seen->header->owner_token.load();
      },
      &at_dsp_free);
  host::clear_calls();
  free(owner);
  host::set_call_observer(nullptr, nullptr);
  EXPECT_EQ(host::calls(), Lines{"z_dsp_free"});
  EXPECT_EQ(at_dsp_free.owner, owned[5]);
  // Capture closed, heartbeat and owner cleared; the rest kept.
  const HeaderWords released = {kMagic, 48000, 64, 0, 0, 0, 128};
  EXPECT_EQ(header_words(view.header()), released);
}

// Natively a section handle is a descriptor: an instance that is freed
// leaves as many open as there were before it was made, whether it owned the
// region or stayed inert because its view could not be mapped.
TEST_F(QzmainPluginTest, FreeUnmapsTheViewAndClosesTheSectionHandleOfAnOwnerAndOfAnInertInstance) {
  if (qz::test::open_handle_count() < 0) GTEST_SKIP() << "descriptors are counted natively only";
#if !defined(_WIN32)
  RegionView view;  // keeps the region, so that counts differ only by the instance's handle
  ASSERT_TRUE(view.ok());
  for (const bool inert : {false, true}) {
    SCOPED_TRACE(inert ? "inert: no view" : "owner");
    if (const char* why = qz::test::mapping_failure_unavailable(); inert && why != nullptr) {
      std::printf("inert case left out: %s\n", why);
      continue;
    }
    host::clear_console();
    const int before = qz::test::open_handle_count();
    const long long mapped_before = qz::test::mapped_section_bytes(kSectionName);
    ASSERT_GT(mapped_before, 0) << "the test's own view is counted";
    std::optional<qz::test::MappingsFail> no_mapping;
    if (inert) {
      no_mapping.emplace();
      ASSERT_TRUE(no_mapping->ok());
    }
    void* object = create();
    no_mapping.reset();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(host::console(), inert ? Lines{kConnectionMessage} : Lines{});
    ASSERT_TRUE(host::dsp(object, 48000.0, 64));
    ASSERT_TRUE(run_block(object, Block(64)));
    EXPECT_EQ(view.header().owner_token.load() != 0, !inert);
    EXPECT_EQ(qz::test::open_handle_count(), before + 1) << "the instance holds its section handle";
    if (!inert) {
      EXPECT_GE(qz::test::mapped_section_bytes(kSectionName), mapped_before + static_cast<long long>(kSectionSize));
    }
    free(object);
    EXPECT_EQ(qz::test::open_handle_count(), before);
    EXPECT_EQ(qz::test::mapped_section_bytes(kSectionName), mapped_before) << "its view is unmapped at free";
  }
#endif
}

TEST_F(QzmainPluginTest, EveryInstanceHasAnOddTokenOfItsOwn) {
  RegionView view;
  ASSERT_TRUE(view.ok());
  std::vector<std::uint64_t> tokens;
  for (int i = 0; i < 4; ++i) {
    void* object = create();
    ASSERT_NE(object, nullptr);
    ASSERT_TRUE(host::dsp(object, 48000.0, 64));
    ASSERT_TRUE(run_block(object, Block(64)));  // the region is free: it claims
    tokens.push_back(view.header().owner_token.load());
    free(object);
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(tokens[i] & 1u, 1u) << tokens[i];
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(tokens[i], tokens[j]);
  }
}

// The host's block count arrives as its `long`: 32 bits on Windows, 64 on
// Linux, where a count beyond 32 bits must not pass as its low half.
TEST_F(QzmainPluginTest, BlocksTheGuardsRefuseChangeNothing) {
  struct Case {
    const char* name;
    long input_count;
    long long frames;
  };
  std::vector<Case> cases = {
      {"0 frames", 2, 0},
      {"-1 frames", 2, -1},
      {"one frame more than the ring", 2, static_cast<long long>(kRingFrames) + 1},
      {"one input", 1, 64},
      {"no input", 0, 64},
  };
  if (sizeof(long) > 4) cases.push_back({"2^32 + 1 frames", 2, (1LL << 32) + 1});

  RegionView view;
  ASSERT_TRUE(view.ok());
  void* object = create();
  ASSERT_NE(object, nullptr);
  ASSERT_TRUE(host::dsp(object, 48000.0, 64));
  ASSERT_TRUE(run_block(object, Block(64)));
  view.open_capture();
  view.header().heartbeat.store(1);  // any block that gets through moves it
  const HeaderWords before = header_words(view.header());
  const Block block(kRingFrames + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(host::perform(object, const_cast<double**>(block.ins), c.input_count, static_cast<long>(c.frames)));
    EXPECT_EQ(header_words(view.header()), before);
  }
  ASSERT_TRUE(run_block(object, Block(64)));
  EXPECT_NE(view.header().heartbeat.load(), 1u);
}

// Parses the reader's "<name> <value>" lines; frames by slot, as bits.
struct ReaderOutput {
  std::map<std::string, std::uint64_t> header;
  std::map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> slots;
};

ReaderOutput parse_reader(const std::string& text) {
  ReaderOutput out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "slot") {
      std::uint64_t slot = 0;
      std::uint32_t left = 0;
      std::uint32_t right = 0;
      fields >> slot >> std::hex >> left >> right;
      out.slots[slot] = {left, right};
    } else if (!name.empty()) {
      fields >> out.header[name];
    }
  }
  return out;
}

std::uint32_t bits_of(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

TEST_F(QzmainPluginTest, ReaderInAnotherProcessFindsTheFramesAsWrittenRoundedToNearest) {
  RegionView view;
  ASSERT_TRUE(view.ok());
  void* object = create();
  ASSERT_NE(object, nullptr);
  ASSERT_TRUE(host::dsp(object, 44100.0, 64));
  ASSERT_TRUE(run_block(object, Block(16)));  // claims; not captured
  view.open_capture();

  const auto cases = conversion_cases();
  std::vector<double> left;
  std::vector<double> right;
  for (const auto& c : cases) {
    left.push_back(c.input);
    right.push_back(-c.input);
  }
  double* ins[2] = {left.data(), right.data()};
  ASSERT_TRUE(host::perform(object, ins, 2, static_cast<long>(cases.size())));
  ASSERT_TRUE(run_block(object, Block(100, 0.25)));
  const std::uint64_t written = cases.size() + 100;

  const auto result = qz::test::run_process(qz::test::sibling_program("qzmain_region_reader"),
                                            {"0", std::to_string(written + 1)});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const ReaderOutput read = parse_reader(result.output);
  EXPECT_EQ(read.header.at("magic"), kMagic);
  EXPECT_EQ(read.header.at("sample_rate"), 44100u);
  EXPECT_EQ(read.header.at("write_index"), written);
  EXPECT_EQ(read.header.at("owner_token"), view.header().owner_token.load());
  EXPECT_EQ(read.header.at("owner_token") & 1u, 1u);
  EXPECT_EQ(read.header.at("frame_total"), 16 + written);
  ASSERT_EQ(read.slots.size(), written + 1);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(read.slots.at(k).first, bits_of(cases[k].nearest));
    EXPECT_EQ(read.slots.at(k).second, bits_of(-cases[k].nearest));
  }
  for (std::uint64_t k = 0; k < 100; ++k) {
    const float sample = 0.25f + static_cast<float>(k);
    EXPECT_EQ(read.slots.at(cases.size() + k), std::make_pair(bits_of(sample), bits_of(-sample - 0.5f))) << k;
  }
  EXPECT_EQ(read.slots.at(written), std::make_pair(0u, 0u));  // not written yet
}

// The mapping is made resident and writable at creation, so the audio
// thread's first pass over every page of the ring takes no fault.
TEST_F(QzmainPluginTest, FullLapOfTheRingInSmallBlocksTakesNoPageFault) {
  if (const char* why = page_fault_count_unavailable()) GTEST_SKIP() << why;
  void* object = create();
  ASSERT_NE(object, nullptr);
  ASSERT_TRUE(host::dsp(object, 48000.0, 64));
  const Block block(64);
  ASSERT_TRUE(run_block(object, block));  // claims, and warms the path up
  fault_in_sanitizer_shadow_of_mappings(platform::section_posix_name(kSectionName));  // the plug-in's view
  RegionView view;
  ASSERT_TRUE(view.ok());
  view.open_capture();

  constexpr std::uint64_t kBlocks = kRingFrames / 64;
  const std::int64_t before = faults_of_this_thread();
  for (std::uint64_t i = 0; i < kBlocks; ++i) run_block(object, block);
  const std::int64_t faults = faults_of_this_thread() - before;
  EXPECT_EQ(view.header().write_index.load(), kRingFrames);
  EXPECT_EQ(faults, 0);
}

}  // namespace
}  // namespace qz::audio::test
