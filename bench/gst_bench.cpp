// What qzaudiosrc costs, beside its peers in the same run: CPU time per
// second of 48 kHz stereo for `qzaudiosrc ! fakesink`, for GStreamer's own
// live `audiotestsrc ! fakesink` and for qzcapture recording the same
// stream to a file; and the latency it adds, from the producer publishing a
// block to the buffer that ends with it leaving the element, at 64-frame
// blocks on both sides. qzrun plays the real qzmain~ paced in real time
// throughout, logging when it published each block; its right channel
// counts frames, so each buffer tells which block it ends with.
//
//   gst_bench --bin DIR [--seconds S] [--rounds R]
//
// Each round measures the three in turn for S seconds each (CPU from
// getrusage: this process for the pipelines, the child for qzcapture).
// Prints one JSON object; scripts/bench.sh turns it into a table. Needs
// GST_PLUGIN_PATH naming the plug-in's folder.
#include <gst/gst.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <quazelle/reader.h>

extern char** environ;

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 64;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "gst_bench: %s\n", what.c_str());
  std::exit(1);
}

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// A child whose output goes to the standard error, away from the JSON.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) fail("cannot start " + args[0]);
  return pid;
}

// Waits for a child; its CPU seconds.
double reap(pid_t pid) {
  int status = 0;
  rusage u{};
  if (wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("a child failed (status " + std::to_string(status) + ")");
  }
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

struct Pushed {
  std::uint64_t last_session_frame;
  std::int64_t at_ns;
};

GstPadProbeReturn note_push(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const std::int64_t now = qzr_clock_ns();
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const gsize size = gst_buffer_get_size(buffer);
  float right = 0;
  if (size >= 8) gst_buffer_extract(buffer, size - 4, &right, 4);
  static_cast<std::vector<Pushed>*>(data)->push_back({static_cast<std::uint64_t>(right), now});
  return GST_PAD_PROBE_OK;
}

// A pipeline of this process run for `seconds`: its CPU seconds.
double run_pipeline(const char* description, double seconds, std::vector<Pushed>* pushed) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description, &error);
  if (pipeline == nullptr) fail(std::string("cannot make the pipeline: ") + error->message);
  if (pushed != nullptr) {
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
    GstPad* pad = gst_element_get_static_pad(source, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, note_push, pushed, nullptr);
    gst_object_unref(pad);
    gst_object_unref(source);
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
  const double before = cpu_seconds(RUSAGE_SELF);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* m = gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(seconds * GST_SECOND),
                                             static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
  const double used = cpu_seconds(RUSAGE_SELF) - before;
  if (m != nullptr) fail(std::string("the pipeline ended early: ") + description);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return used;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  // Regions of a namespace of its own, removed at the end: nothing else
  // running on the machine meets this run.
  const std::string session = "gstbench" + std::to_string(getpid());
  setenv("QZ_SESSION", session.c_str(), 1);
  gst_init(&argc, &argv);
  std::string bin;
  double seconds = 5;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--bin") bin = argv[i + 1];
    else if (option == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
    else fail("usage: gst_bench --bin DIR [--seconds S] [--rounds R]");
  }
  if (bin.empty() || seconds <= 0 || rounds <= 0) fail("usage: gst_bench --bin DIR [--seconds S] [--rounds R]");
  const std::string scratch = "/tmp/qz-gst-bench-" + std::to_string(getpid());
  const std::string session_path = scratch + ".session";
  std::ofstream(session_path) << "sample_rate " << kRate << "\nblock " << kBlock << "\nduration "
                              << 3 * seconds + 3 << "\nleft sine 440 0.5\nright frame_index\n";
  const std::string test_source =
      "audiotestsrc is-live=true samplesperbuffer=64 ! audio/x-raw,format=F32LE,rate=48000,channels=2 ! fakesink";
  const std::string ours = "qzaudiosrc name=source blocksize=64 ! fakesink";

  std::printf("{\"seconds\": %g, \"block_frames\": %d, \"rate\": %d, \"rounds\": [", seconds, kBlock, kRate);
  std::vector<double> latencies;
  for (int round = 0; round < rounds; ++round) {
    const std::string log = scratch + ".timing";
    const pid_t player = spawn({bin + "/qzrun", session_path, "--timing-log", log});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double test_cpu = run_pipeline(test_source.c_str(), seconds, nullptr) / seconds;
    std::vector<Pushed> pushed;
    pushed.reserve(static_cast<std::size_t>(seconds * kRate / kBlock * 2));
    const double ours_cpu = run_pipeline(ours.c_str(), seconds, &pushed) / seconds;
    const double capture_cpu =
        reap(spawn({bin + "/qzcapture", "-q", "-y", "-d", std::to_string(seconds), "-o", scratch + ".wav", "-m",
                    scratch + ".mid"})) /
        seconds;
    reap(player);
    // The log is whole once qzrun has ended.
    std::map<std::uint64_t, std::int64_t> published;
    std::ifstream in(log);
    std::uint64_t frame = 0;
    std::int64_t ns = 0;
    while (in >> frame >> ns) published[frame] = ns;
    // The second after the first is the steady state (the first buffers
    // wait for the pipeline to start).
    for (std::size_t i = static_cast<std::size_t>(kRate / kBlock); i < pushed.size(); ++i) {
      const std::uint64_t end = (pushed[i].last_session_frame / kBlock + 1) * kBlock;
      const auto at = published.find(end);
      if (at != published.end()) latencies.push_back(static_cast<double>(pushed[i].at_ns - at->second));
    }
    std::printf("%s{\"audiotestsrc\": %.6f, \"qzaudiosrc\": %.6f, \"qzcapture\": %.6f}", round == 0 ? "" : ", ",
                test_cpu, ours_cpu, capture_cpu);
    std::fflush(stdout);
  }
  std::printf("], \"latency_ns\": {\"p50\": %.0f, \"p99\": %.0f, \"max\": %.0f, \"buffers\": %zu}}\n",
              percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0), latencies.size());
  for (const char* suffix : {".session", ".timing", ".wav", ".mid", ".wav.anchors.jsonl"}) {
    std::remove((scratch + suffix).c_str());
  }
  const std::string prefix = "qz-u" + std::to_string(getuid()) + "-" + session + "-";
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(entry.path());
  }
  return 0;
}
