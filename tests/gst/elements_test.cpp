// qzaudiosrc and qzmidisrc, the plug-in file GStreamer loads (GST_PLUGIN_PATH),
// in GstHarness against qzrun playing the real qzmain~ and qzmidi in
// another process. Sessions whose right channel is each frame's number tell
// for every frame of a buffer where it was played, and qzrun's timing log
// when the frames were published.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace {

constexpr int kRate = 48000;

struct Frame {
  float left;
  float right;
};

class GstEnvironment : public testing::Environment {
 public:
  void SetUp() override { gst_init(nullptr, nullptr); }
};
const auto* const kGst = testing::AddGlobalTestEnvironment(new GstEnvironment);

std::string scratch_path(const std::string& name) {
  return testing::TempDir() + "qzgst-" + std::to_string(::getpid()) + "-" + name;
}

// A session: a sine on the left, each frame's number on the right.
std::string counting_session(int block, double seconds, const std::string& name) {
  const std::string path = scratch_path(name + ".session");
  std::ofstream(path) << "sample_rate " << kRate << "\nblock " << block << "\nduration " << seconds
                      << "\nleft sine 440 0.5\nright frame_index\n";
  return path;
}

std::vector<std::string> qzrun_args(std::vector<std::string> args) {
  args.insert(args.begin(), {"--plugins", qz::test::executable_dir()});
  return args;
}

// A harness over one of our elements on the system clock (base time 0: a
// buffer's PTS is then the qzr_clock_ns time it stands for).
struct Harness {
  explicit Harness(const char* factory, const char* properties = nullptr) {
    h = gst_harness_new_parse(properties == nullptr ? factory : (std::string(factory) + " " + properties).c_str());
    gst_harness_use_systemclock(h);
    bus = gst_bus_new();
    gst_element_set_bus(h->element, bus);
  }
  ~Harness() {
    // Messages name their source: those left on the bus would keep it.
    gst_bus_set_flushing(bus, TRUE);
    gst_harness_teardown(h);
    gst_object_unref(bus);
  }
  GstElement* element() const {
    // gst_harness_new_parse puts the element in a bin of its own.
    return GST_IS_BIN(h->element) ? static_cast<GstElement*>(GST_BIN(h->element)->children->data) : h->element;
  }
  GstHarness* h;
  GstBus* bus;
};

struct Pulled {
  GstClockTime pts;
  GstClockTime duration;
  guint64 offset;
  guint64 offset_end;
  bool discont;
  std::vector<Frame> frames;
};

Pulled pull_audio(GstHarness* h) {
  GstBuffer* b = gst_harness_pull(h);
  if (b == nullptr) throw std::runtime_error("no buffer within the harness's minute");
  Pulled p{GST_BUFFER_PTS(b), GST_BUFFER_DURATION(b), GST_BUFFER_OFFSET(b), GST_BUFFER_OFFSET_END(b),
           GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT), {}};
  p.frames.resize(gst_buffer_get_size(b) / sizeof(Frame));
  gst_buffer_extract(b, 0, p.frames.data(), p.frames.size() * sizeof(Frame));
  gst_buffer_unref(b);
  return p;
}

GstStructure* stats_of(GstElement* element) {
  GstStructure* stats = nullptr;
  g_object_get(element, "stats", &stats, nullptr);
  return stats;
}

guint64 stat(GstElement* element, const char* field) {
  GstStructure* stats = stats_of(element);
  guint64 value = 0;
  gst_structure_get_uint64(stats, field, &value);
  gst_structure_free(stats);
  return value;
}

// qzrun's timing log: write index -> qzr_clock_ns of its publication.
std::map<std::uint64_t, std::int64_t> read_timing_log(const std::string& path) {
  std::map<std::uint64_t, std::int64_t> log;
  std::ifstream in(path);
  std::uint64_t frame = 0;
  std::int64_t ns = 0;
  while (in >> frame >> ns) log[frame] = ns;
  return log;
}

double percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

// The MIDI the demo session plays: (session frame, port, message bytes),
// in the order qzrun sends them, parsed as qzmidi parses a byte stream:
// running status, real-time bytes ignored, system messages ending running
// status and posting nothing.
struct PlayedEvent {
  std::uint64_t frame;
  int port;
  std::vector<int> bytes;
};

std::vector<PlayedEvent> session_midi(const std::string& path) {
  std::vector<PlayedEvent> events;
  std::map<int, int> running;
  std::map<int, std::vector<int>> data;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word != "midi") continue;
    std::uint64_t frame = 0;
    int port = 0;
    words >> frame >> port;
    while (words >> word) {
      const int byte = std::stoi(word, nullptr, 16);
      if (byte >= 0xF8) continue;
      if (byte >= 0x80) {
        running[port] = byte < 0xF0 ? byte : 0;
        data[port].clear();
        continue;
      }
      if (running[port] == 0) continue;
      data[port].push_back(byte);
      const int kind = running[port] & 0xF0;
      const std::size_t needed = kind == 0xC0 || kind == 0xD0 ? 1 : 2;
      if (data[port].size() == needed) {
        std::vector<int> bytes{running[port]};
        bytes.insert(bytes.end(), data[port].begin(), data[port].end());
        events.push_back({frame, port, bytes});
        data[port].clear();
      }
    }
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const PlayedEvent& a, const PlayedEvent& b) { return a.frame < b.frame; });
  return events;
}

// Buffers of audio as long as their frames are the session's, in order:
// none lost, none doubled; returns the session frame of stream frame 0.
std::uint64_t expect_counting(const std::vector<Pulled>& buffers) {
  const auto origin = static_cast<std::uint64_t>(buffers.front().frames.front().right) - buffers.front().offset;
  std::uint64_t next = buffers.front().offset;
  for (const Pulled& p : buffers) {
    EXPECT_EQ(p.offset, next) << "offsets follow on";
    EXPECT_EQ(p.offset_end, p.offset + p.frames.size());
    EXPECT_EQ(p.duration, gst_util_uint64_scale_int_round(p.frames.size(), GST_SECOND, kRate));
    for (std::size_t k = 0; k < p.frames.size(); ++k) {
      if (static_cast<std::uint64_t>(p.frames[k].right) != origin + p.offset + k) {
        ADD_FAILURE() << "stream frame " << p.offset + k << " holds session frame " << p.frames[k].right << ", not "
                      << origin + p.offset + k;
        return origin;
      }
    }
    next = p.offset_end;
  }
  return origin;
}

// When qzrun's device made each frame: qzrun paces its blocks by its clock
// (the device's rate, nominal_rate * (1 + ppm / 1e6), from its start) and
// spins to each block's due time, so its publishes on time lie a few
// microseconds after that line and the late ones (its thread kept from
// running, on a loaded machine for milliseconds) above it. The line's origin
// is the earliest of the log's publishes carried back to frame 0; how late
// each publish came is measured against it, and a source is judged against
// the line, not against publishes the audio was due before.
struct DeviceLine {
  double origin_ns;
  double ns_per_frame;
  double at(double frame) const { return origin_ns + frame * ns_per_frame; }
};

DeviceLine device_line(const std::map<std::uint64_t, std::int64_t>& log, double ppm) {
  DeviceLine line{0, 1e9 / (kRate * (1 + ppm * 1e-6))};
  line.origin_ns = INFINITY;
  for (const auto& [frame, ns] : log) {
    line.origin_ns = std::min(line.origin_ns, static_cast<double>(ns) - static_cast<double>(frame) * line.ns_per_frame);
  }
  return line;
}

TEST(QzAudioSrc, EveryFrameOfTheDemoSessionArrivesOnceInOrderAndItsMidiAtItsFramesTimeOnAllPortsOrOne) {
  Harness audio("qzaudiosrc", "blocksize=480");
  Harness midi("qzmidisrc", "tick-interval=0");
  Harness port2("qzmidisrc", "port=2 tick-interval=0");
  gst_harness_play(audio.h);
  gst_harness_play(midi.h);
  gst_harness_play(port2.h);
  const std::string log = scratch_path("demo.timing");
  qz::test::ChildProcess player(qz::test::sibling_program("qzrun"),
                                qzrun_args({QZ_DEMO_SESSION, "--timing-log", log}));
  ASSERT_TRUE(player.started());
  std::vector<Pulled> buffers;
  for (std::uint64_t frames = 0; frames < 5 * kRate;) {  // of the session's six seconds
    buffers.push_back(pull_audio(audio.h));
    frames += buffers.back().frames.size();
  }
  EXPECT_TRUE(buffers.front().discont);
  for (std::size_t i = 1; i < buffers.size(); ++i) EXPECT_FALSE(buffers[i].discont) << "buffer " << i;
  const std::uint64_t origin = expect_counting(buffers);
  const std::uint64_t last = origin + buffers.back().offset_end;
  ASSERT_EQ(player.wait().exit_code, 0);
  EXPECT_EQ(stat(audio.element(), "lost"), 0u);

  const DeviceLine device = device_line(read_timing_log(log), 0);
  std::vector<PlayedEvent> expected;
  for (const PlayedEvent& e : session_midi(QZ_DEMO_SESSION))
    if (e.frame >= origin && e.frame < last) expected.push_back(e);
  ASSERT_GT(expected.size(), 50u);
  for (const PlayedEvent& e : expected) {
    GstBuffer* b = gst_harness_pull(midi.h);
    ASSERT_NE(b, nullptr);
    std::vector<int> bytes(gst_buffer_get_size(b));
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      guint8 byte = 0;
      gst_buffer_extract(b, k, &byte, 1);
      bytes[k] = byte;
    }
    GstCustomMeta* meta = gst_buffer_get_custom_meta(b, "QzMidiPortMeta");
    ASSERT_NE(meta, nullptr);
    int port = 0;
    gst_structure_get_int(gst_custom_meta_get_structure(meta), "port", &port);
    EXPECT_EQ(port, e.port);
    EXPECT_EQ(bytes, e.bytes) << "at session frame " << e.frame;
    EXPECT_EQ(GST_BUFFER_OFFSET(b) + origin, e.frame) << "the stream frame where it arrived";
    const double error_ns = static_cast<double>(GST_BUFFER_PTS(b)) - device.at(static_cast<double>(e.frame));
    EXPECT_LT(std::fabs(error_ns), 1e6) << "PTS against the time qzrun's device made its frame, session frame " << e.frame;
    gst_buffer_unref(b);
  }
  // port=2: the same events of port 2, and those only.
  for (const PlayedEvent& e : expected) {
    if (e.port != 2) continue;
    GstBuffer* b = gst_harness_pull(port2.h);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GST_BUFFER_OFFSET(b) + origin, e.frame);
    int port = 0;
    gst_structure_get_int(gst_custom_meta_get_structure(gst_buffer_get_custom_meta(b, "QzMidiPortMeta")), "port",
                          &port);
    EXPECT_EQ(port, 2);
    gst_buffer_unref(b);
  }
}

// Over ten seconds, base time + PTS against when qzrun's device made each
// buffer's first frame: the p99 of the error within a millisecond, however
// late qzrun's own thread published some blocks.
void expect_timestamps_follow_the_producer(int block) {
  // A device slower than nominal: frames carried from an old bound at the
  // nominal rate would come ever earlier than they were made.
  constexpr double kPpm = -150;
  Harness audio("qzaudiosrc", ("blocksize=" + std::to_string(block)).c_str());
  gst_harness_play(audio.h);
  const std::string log = scratch_path("timing");
  qz::test::ChildProcess player(
      qz::test::sibling_program("qzrun"),
      qzrun_args({counting_session(block, 11.5, "timing"), "--rate-ppm", std::to_string(kPpm), "--timing-log", log}));
  ASSERT_TRUE(player.started());
  std::vector<Pulled> buffers;
  for (std::uint64_t frames = 0; frames < 10 * kRate;) {
    buffers.push_back(pull_audio(audio.h));
    frames += buffers.back().frames.size();
  }
  ASSERT_EQ(player.wait().exit_code, 0);
  expect_counting(buffers);
  const auto published = read_timing_log(log);
  const DeviceLine device = device_line(published, kPpm);
  std::vector<double> lateness;
  for (const auto& [frame, ns] : published) lateness.push_back(static_cast<double>(ns) - device.at(frame));
  std::vector<double> errors;
  GstClockTime previous = 0;
  for (const Pulled& p : buffers) {
    EXPECT_GE(p.pts, previous) << "PTS never go back";
    previous = p.pts;
    errors.push_back(std::fabs(static_cast<double>(p.pts) - device.at(p.frames.front().right)));
  }
  const double p99 = percentile(errors, 0.99);
  std::printf("blocks of %d: PTS error p50 %.1f us, p99 %.1f us, max %.1f us over %zu buffers; qzrun's publishes "
              "late by p50 %.1f us, p99 %.1f us, max %.1f us\n",
              block, percentile(errors, 0.5) / 1e3, p99 / 1e3, percentile(errors, 1.0) / 1e3, errors.size(),
              percentile(lateness, 0.5) / 1e3, percentile(lateness, 0.99) / 1e3, percentile(lateness, 1.0) / 1e3);
  EXPECT_LT(p99, 1e6);
}

TEST(QzAudioSrcTimestamps, FollowThePublishTimesAt64FrameBlocks) { expect_timestamps_follow_the_producer(64); }
TEST(QzAudioSrcTimestamps, FollowThePublishTimesAt512FrameBlocks) { expect_timestamps_follow_the_producer(512); }

TEST(QzAudioSrc, FramesLostToTheRingInAStalledPipelineComeAsSilenceWithDiscontOnTheTimeline) {
  // At 384 kHz the ring holds 1.4 s: a pipeline held for 2.5 s laps it.
  constexpr int kFastRate = 384000;
  Harness audio("qzaudiosrc", "blocksize=4096");
  gst_harness_set_blocking_push_mode(audio.h);
  gst_harness_play(audio.h);
  qz::test::ChildProcess player(qz::test::sibling_program("qzrun"),
                                qzrun_args({"--tone", "1000", "--seconds", "6", "--sample-rate",
                                            std::to_string(kFastRate), "--block", "4096"}));
  ASSERT_TRUE(player.started());
  std::vector<Pulled> buffers;
  for (int i = 0; i < 20; ++i) buffers.push_back(pull_audio(audio.h));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the stall
  std::uint64_t silent = 0;
  std::size_t discont_at = 0;
  while (buffers.back().offset_end < static_cast<std::uint64_t>(3.5 * kFastRate)) {
    buffers.push_back(pull_audio(audio.h));
    const Pulled& p = buffers.back();
    if (p.discont && discont_at == 0) discont_at = buffers.size() - 1;
    for (const Frame& f : p.frames) silent += f.left == 0.0F && f.right == 0.0F ? 1 : 0;
  }
  ASSERT_NE(discont_at, 0u) << "a DISCONT after the stall";
  const guint64 lost = stat(audio.element(), "lost");
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(silent, lost) << "every lost frame is a frame of silence";
  for (std::size_t i = 1; i < buffers.size(); ++i) {
    const Pulled& a = buffers[i - 1];
    const Pulled& b = buffers[i];
    EXPECT_EQ(b.offset, a.offset_end) << "the timeline goes on through the silence";
    // In time, from the last buffer before the stall on: the first few are
    // placed by the first polls, which on a loaded machine may all have come
    // milliseconds after their publishes, and move earlier as a poll nearer
    // a publish comes (the timestamp tests judge those).
    if (i < 20) continue;
    const double gap_ns = static_cast<double>(b.pts) - static_cast<double>(a.pts + a.duration);
    EXPECT_LT(std::fabs(gap_ns), 2e6) << "buffer " << i << " follows on in time";
  }
  EXPECT_EQ(player.wait().exit_code, 0);
}

TEST(QzAudioSrc, AnOwnerChangeRestartsTheTimelineWithDiscont) {
  Harness audio("qzaudiosrc", "blocksize=480");
  gst_harness_play(audio.h);
  const std::string session = counting_session(64, 1.5, "owners");
  qz::test::ChildProcess first(qz::test::sibling_program("qzrun"), qzrun_args({session}));
  ASSERT_EQ(first.wait().exit_code, 0);
  qz::test::ChildProcess second(qz::test::sibling_program("qzrun"), qzrun_args({session}));
  std::vector<Pulled> buffers;
  std::size_t restart = 0;
  while (restart == 0 || buffers.size() < restart + 20) {
    buffers.push_back(pull_audio(audio.h));
    if (buffers.size() > 1 && buffers.back().discont && restart == 0) restart = buffers.size() - 1;
  }
  ASSERT_EQ(second.wait().exit_code, 0);
  const Pulled& a = buffers[restart - 1];
  const Pulled& b = buffers[restart];
  EXPECT_EQ(b.offset, 0u) << "the new owner's stream starts at its frame 0";
  EXPECT_GT(b.pts, a.pts + a.duration) << "time went on while no owner played";
  expect_counting(std::vector<Pulled>(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(restart)));
  expect_counting(std::vector<Pulled>(buffers.begin() + static_cast<std::ptrdiff_t>(restart), buffers.end()));
  EXPECT_EQ(stat(audio.element(), "owner-changes"), 1u);
}

TEST(QzAudioSrc, TheClockItProvidesRunsAtTheProducersDevicePace) {
  // qzrun's device runs 500 ppm fast: on its clock a second of frames takes
  // a second, on the system clock 500 us less.
  constexpr double kPpm = 500;
  Harness audio("qzaudiosrc", "blocksize=480 provide-clock=true");
  GstClock* clock = gst_element_provide_clock(audio.element());
  ASSERT_NE(clock, nullptr);
  gst_harness_set_time(audio.h, 0);  // keeps the harness's own clock out
  gst_element_set_clock(audio.h->element, clock);
  gst_harness_play(audio.h);
  qz::test::ChildProcess player(
      qz::test::sibling_program("qzrun"),
      qzrun_args({counting_session(64, 6, "device-clock"), "--rate-ppm", std::to_string(kPpm)}));
  std::vector<Pulled> buffers;
  GstClockTime device_start = 0;
  std::int64_t system_start = 0;
  while (buffers.empty() || buffers.back().offset_end - buffers.front().offset < static_cast<std::uint64_t>(4.5 * kRate)) {
    buffers.push_back(pull_audio(audio.h));
    if (buffers.size() == 200) {  // the estimate has had two seconds
      device_start = gst_clock_get_time(clock);
      system_start = g_get_monotonic_time() * 1000;
    }
  }
  const double device_s = static_cast<double>(gst_clock_get_time(clock) - device_start) / 1e9;
  const double system_s = static_cast<double>(g_get_monotonic_time() * 1000 - system_start) / 1e9;
  const double ppm = (device_s / system_s - 1) * 1e6;
  EXPECT_NEAR(ppm, kPpm, 100) << "the clock's pace against the system clock";
  // A stretch of frames spans its nominal duration on the device clock.
  const Pulled& a = buffers[200];
  const Pulled& b = buffers.back();
  const double frames_s = static_cast<double>(b.offset - a.offset) / kRate;
  EXPECT_NEAR(static_cast<double>(b.pts - a.pts) / 1e9, frames_s, 200e-6) << "PTS on the device clock";
  gst_object_unref(clock);
  ASSERT_EQ(player.wait().exit_code, 0);
}

gint caps_rate(GstHarness* h) {
  GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
  gint rate = 0;
  if (caps != nullptr) gst_structure_get_int(gst_caps_get_structure(caps, 0), "rate", &rate);
  if (caps != nullptr) gst_caps_unref(caps);
  return rate;
}

TEST(QzAudioSrc, ASampleRateChangeSetsNewCapsAndMarksTheBufferAfterItDiscont) {
  Harness audio("qzaudiosrc", "blocksize=480");
  gst_harness_play(audio.h);
  // An owner at 48 kHz that goes on at 44.1 kHz after a second, as a patch
  // does when its audio settings change.
  qz::test::ChildProcess owner(qz::test::sibling_program("fake_owner"), {"3", "48000", "1000", "44100"});
  Pulled p = pull_audio(audio.h);
  EXPECT_EQ(caps_rate(audio.h), kRate);
  EXPECT_EQ(p.duration, gst_util_uint64_scale_int_round(480, GST_SECOND, kRate));
  const GstClockTime at_44100 = gst_util_uint64_scale_int_round(480, GST_SECOND, 44100);
  std::size_t pulled = 1;
  while (p.duration != at_44100 && pulled < 500) {
    p = pull_audio(audio.h);
    ++pulled;
  }
  ASSERT_EQ(p.duration, at_44100) << "buffers at the new rate";
  EXPECT_TRUE(p.discont);
  EXPECT_EQ(caps_rate(audio.h), 44100);
  EXPECT_EQ(owner.wait().exit_code, 0);
}

TEST(QzAudioSrc, NoOwnerWithinTheTimeoutIsAnErrorOnTheBus) {
  Harness audio("qzaudiosrc", "timeout=300");
  const auto started = std::chrono::steady_clock::now();
  gst_harness_play(audio.h);
  GstMessage* m = gst_bus_timed_pop_filtered(audio.bus, 10 * GST_SECOND, GST_MESSAGE_ERROR);
  ASSERT_NE(m, nullptr) << "an error, not a hang";
  const auto waited = std::chrono::steady_clock::now() - started;
  GError* error = nullptr;
  gst_message_parse_error(m, &error, nullptr);
  EXPECT_STREQ(error->message, "No Quazelle audio owner within 300 ms: is a patch with qzmain~ running with audio on?");
  EXPECT_TRUE(g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND));
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  g_error_free(error);
  gst_message_unref(m);
}

TEST(QzAudioSrc, PlayingPausedReadyAndBackAgainStartsAFreshStretchEachTimeStatesItsLatencyAndLeaksNothing) {
  qz::test::ChildProcess player(qz::test::sibling_program("qzrun"),
                                qzrun_args({counting_session(64, 4, "states")}));
  GstElement* kept = nullptr;
  {
    Harness audio("qzaudiosrc", "blocksize=256");
    kept = audio.element();
    g_object_add_weak_pointer(G_OBJECT(kept), reinterpret_cast<gpointer*>(&kept));
    GstClockTime last_pts = 0;
    for (GstState state : {GST_STATE_PAUSED, GST_STATE_READY, GST_STATE_PAUSED, GST_STATE_READY}) {
      ASSERT_NE(gst_element_set_state(audio.h->element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
      // A buffer made just before the last change may still come; the
      // stretch of this PLAYING starts with DISCONT after it.
      Pulled first = pull_audio(audio.h);
      if (!first.discont) first = pull_audio(audio.h);
      EXPECT_TRUE(first.discont) << "a fresh stretch starts";
      EXPECT_GT(first.pts, last_pts);
      for (int i = 0; i < 10; ++i) {
        const Pulled p = pull_audio(audio.h);
        EXPECT_FALSE(p.discont);
        last_pts = p.pts;
      }
      // Latency: our block, the producer's (64 frames, learnt by now) and the
      // half millisecond of polling.
      GstQuery* latency = gst_query_new_latency();
      ASSERT_TRUE(gst_element_query(audio.element(), latency));
      gboolean live = FALSE;
      GstClockTime min = 0;
      gst_query_parse_latency(latency, &live, &min, nullptr);
      gst_query_unref(latency);
      EXPECT_TRUE(live);
      EXPECT_EQ(min, gst_util_uint64_scale_int_round(256 + 64, GST_SECOND, kRate) + 500 * GST_USECOND);
      gst_element_set_state(audio.h->element, state);
      ASSERT_NE(gst_element_get_state(audio.h->element, nullptr, nullptr, 5 * GST_SECOND), GST_STATE_CHANGE_FAILURE);
      while (GstBuffer* stale = gst_harness_try_pull(audio.h)) gst_buffer_unref(stale);
    }
  }
  EXPECT_EQ(kept, nullptr) << "the element is freed with its harness";
  EXPECT_EQ(player.wait().exit_code, 0);
}

}  // namespace
