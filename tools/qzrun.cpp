// qzrun: plays a session (see docs/session-format.md) through the real
// plug-in files in the stand-in host: loads qzmain~ and qzmidi, creates
// qzmain~ and one qzmidi per port, builds the signal chain and performs block
// after block, paced in real time, feeding each block's MIDI bytes just before
// it. With --tone it needs no session file: a sine on both inlets and a note
// on qzmidi 1 every second, the test source a consumer author runs.
#include <getopt.h>

#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "host/runner.h"
#include "platform/clock.h"
#include "qz_version.h"
#include "tools/command_line.h"
#include "tools/session.h"
#include "tools/terminal.h"

namespace {

constexpr int kExitBadUsage = 2;
constexpr int kExitBadSession = 3;
constexpr int kExitPluginFailed = 4;
constexpr int kExitLogFailed = 5;

constexpr char kUsage[] =
    "Usage: qzrun [options] SESSION\n"
    "       qzrun [options] --tone HZ [--seconds S]\n"
    "\n"
    "Plays SESSION (a text file: signal, sample rate, block size, duration, MIDI\n"
    "ports and bytes with their frames; see docs/session-format.md) through the\n"
    "qzmain~ and qzmidi plug-in files in the stand-in host, paced in real time,\n"
    "until its end or Ctrl-C. --tone plays without a session file: a sine of HZ\n"
    "at amplitude 0.5 on both inlets, and on qzmidi 1 a note (90 3C 64) at the\n"
    "block where each second starts and its release (80 3C 00) half a second\n"
    "later.\n"
    "\n"
    "  -p, --plugins=DIR        folder of the plug-in files (default: beside qzrun)\n"
    "  -n, --no-pace            perform blocks as fast as possible\n"
    "  -t, --tone=HZ            play the tone and notes instead of a session\n"
    "  -s, --seconds=S          how long the tone plays (default: until Ctrl-C)\n"
    "  -r, --sample-rate=HZ     the tone's sample rate (default 48000)\n"
    "  -b, --block=FRAMES       the tone's block size (default 64)\n"
    "  -P, --rate-ppm=P         pace the blocks as a device clock P ppm fast (P > 0)\n"
    "                           or slow (P < 0) would, from -10000 to 10000\n"
    "  -T, --timing-log=FILE    write each block's write index and the system time\n"
    "                           (ns, the reader library's qzr_clock_ns) of its\n"
    "                           perform call's end to FILE, and pace to the microsecond\n"
    "  -h, --help               this text\n"
    "  -V, --version            the version\n"
    "\n"
    "Exit status: 0 played; 2 bad command line; 3 bad session file;\n"
    "4 a plug-in could not be loaded or an object not made; 5 played, but the\n"
    "timing log could not be written.\n";

constexpr double kToneAmplitude = 0.5;
constexpr int kTonePort = 1;
constexpr int kMaxBlock = 4096;
// The limits a session file has.
constexpr double kMinSampleRate = 1000;
constexpr double kMaxSampleRate = 768000;
// Further off than any crystal, though still an audio device's clock.
constexpr double kMaxRatePpm = 10000;
// With a timing log the pacing sleeps until this long before a block is due
// and spins the rest, so that the log records a device's clock, not the
// scheduler's wake-up: a Windows sleep ends on its timer's tick, a POSIX
// one within tens of microseconds. No longer than that: at small blocks a
// longer spin is the whole block, a core held busy as no device's host holds
// it, which starves the consumers measured against the log.
#ifdef _WIN32
constexpr auto kSpinBefore = std::chrono::microseconds(2000);
#else
constexpr auto kSpinBefore = std::chrono::microseconds(300);
#endif

std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

bool report_console(const char* when) {
  const auto lines = qz::host::console();
  for (const auto& line : lines) std::fprintf(stderr, "qzrun: %s: %s\n", when, line.c_str());
  qz::host::clear_console();
  return lines.empty();
}

bool positive_number(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(out) && out > 0;
}

int bad_usage(const std::string& why) {
  std::fprintf(stderr, "qzrun: %s (see qzrun --help)\n", why.c_str());
  return kExitBadUsage;
}

// What --tone plays: the notes are computed block by block, so that a tone
// without an end needs no list of them.
struct Tone {
  double sample_rate = 48000;
  int block = 64;
  std::uint64_t next_on = 0;   // the second whose note comes next
  std::uint64_t next_off = 0;  // the second whose release comes next

  // The bytes due before the block that starts at `frame`: each second's
  // note at the first block starting at or after it, its release at the first
  // block starting at or after the half second.
  std::vector<int> due(std::uint64_t frame) {
    std::vector<int> bytes;
    const double at = static_cast<double>(frame);
    while (static_cast<double>(next_off) * sample_rate + sample_rate / 2 <= at && next_off < next_on) {
      bytes.insert(bytes.end(), {0x80, 0x3C, 0x00});
      ++next_off;
    }
    if (static_cast<double>(next_on) * sample_rate <= at) {
      bytes.insert(bytes.end(), {0x90, 0x3C, 0x64});
      ++next_on;
    }
    return bytes;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string plugins = folder_of(argv[0]);
  bool pace = true;
  double tone_hz = 0;
  double seconds = 0;  // 0: until interrupted
  double sample_rate = 48000;
  long block = 64;
  bool tone_options = false;  // --seconds, --sample-rate or --block given
  double rate_ppm = 0;
  std::string timing_log_path;

  static const option kOptions[] = {
      {"plugins", required_argument, nullptr, 'p'},     {"no-pace", no_argument, nullptr, 'n'},
      {"tone", required_argument, nullptr, 't'},        {"seconds", required_argument, nullptr, 's'},
      {"sample-rate", required_argument, nullptr, 'r'}, {"block", required_argument, nullptr, 'b'},
      {"help", no_argument, nullptr, 'h'},              {"version", no_argument, nullptr, 'V'},
      {"rate-ppm", required_argument, nullptr, 'P'},    {"timing-log", required_argument, nullptr, 'T'},
      {nullptr, 0, nullptr, 0}};
  opterr = 0;  // our own messages, in our own words
  int c;
  while ((c = getopt_long(argc, argv, ":p:nt:s:r:b:hVP:T:", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'p':
        plugins = optarg;
        if (plugins.empty()) return bad_usage("--plugins wants a folder");
#if defined(_WIN32)
        if (plugins.back() != '/' && plugins.back() != '\\') plugins += '\\';
#else
        if (plugins.back() != '/') plugins += '/';
#endif
        break;
      case 'n': pace = false; break;
      case 't':
        if (!positive_number(optarg, tone_hz)) return bad_usage("--tone wants a frequency in Hz above 0");
        break;
      case 's':
        if (!positive_number(optarg, seconds)) return bad_usage("--seconds wants a duration in seconds above 0");
        tone_options = true;
        break;
      case 'r':
        if (!positive_number(optarg, sample_rate) || sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate)
          return bad_usage("--sample-rate wants a rate in Hz from 1000 to 768000");
        tone_options = true;
        break;
      case 'b': {
        char* end = nullptr;
        block = std::strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || block < 1 || block > kMaxBlock)
          return bad_usage("--block wants a whole number of frames from 1 to 4096");
        tone_options = true;
        break;
      }
      case 'P': {
        char* end = nullptr;
        rate_ppm = std::strtod(optarg, &end);
        if (end == optarg || *end != '\0' || !(std::abs(rate_ppm) <= kMaxRatePpm))
          return bad_usage("--rate-ppm wants a deviation in ppm from -10000 to 10000");
        break;
      }
      case 'T':
        timing_log_path = optarg;
        if (timing_log_path.empty()) return bad_usage("--timing-log wants a file");
        break;
      case 'h': std::fputs(kUsage, stdout); return 0;
      case 'V': std::printf("qzrun %s\n", QZ_VERSION_STRING); return 0;
      default: return bad_usage(qz::consumer::refused_option(c, argv, kOptions));
    }
  }
  if (tone_hz > 0 && tone_hz >= sample_rate / 2) return bad_usage("--tone must lie below half the sample rate");

  qz::consumer::Session session;
  std::string error;
  const bool tone = tone_hz > 0;
  if (tone) {
    if (optind < argc) return bad_usage("--tone plays without a session file, and \"" + std::string(argv[optind]) +
                                        "\" was given");
    session.sample_rate = sample_rate;
    session.block = static_cast<int>(block);
    session.left = session.right = {qz::consumer::Signal::Kind::sine, tone_hz, kToneAmplitude};
    session.ports = {kTonePort};
    if (seconds > 0) {
      const auto blocks = static_cast<std::uint64_t>(std::ceil(seconds * sample_rate / static_cast<double>(block)));
      session.frames = blocks * static_cast<std::uint64_t>(block);
    } else {
      session.frames = std::numeric_limits<std::uint64_t>::max();
    }
  } else {
    if (tone_options) return bad_usage("--seconds, --sample-rate and --block go with --tone");
    if (optind == argc) return bad_usage("no session file given");
    if (argc - optind > 1) return bad_usage("one session file at a time, and \"" + std::string(argv[optind + 1]) +
                                            "\" was given too");
    if (!qz::consumer::load_session(argv[optind], session, &error)) {
      std::fprintf(stderr, "qzrun: %s\n", error.c_str());
      return kExitBadSession;
    }
  }

  for (const char* name : {"qzmain~", "qzmidi"}) {
    const std::string file = plugins + qz::host::plugin_file_name(name);
    if (!qz::host::load_plugin(file, &error)) {
      std::fprintf(stderr, "qzrun: cannot load %s: %s\n", file.c_str(), error.c_str());
      return kExitPluginFailed;
    }
  }
  void* tap = qz::host::create_object("qzmain~");
  std::vector<std::pair<int, void*>> midi_taps;
  for (int port : session.ports) midi_taps.emplace_back(port, qz::host::create_object("qzmidi", port));
  bool made = tap != nullptr && report_console("creating objects");
  for (const auto& [port, object] : midi_taps) made = made && object != nullptr;
  const auto block_frames = static_cast<std::uint64_t>(session.block);
  if (made && !qz::host::dsp(tap, session.sample_rate, session.block)) {
    std::fputs("qzrun: qzmain~ added no perform routine to the signal chain\n", stderr);
    made = false;
  }
  if (!made) {
    std::fputs("qzrun: the objects could not be made as the session asks\n", stderr);
    for (const auto& [port, object] : midi_taps)
      if (object != nullptr) qz::host::free_object(object);
    if (tap != nullptr) qz::host::free_object(tap);
    return kExitPluginFailed;
  }

  std::FILE* timing_log = nullptr;
  int log_error = 0;
  if (!timing_log_path.empty()) {
    timing_log = std::fopen(timing_log_path.c_str(), "w");
    if (timing_log == nullptr) {
      std::fprintf(stderr, "qzrun: %s: cannot create: %s\n", timing_log_path.c_str(), std::strerror(errno));
      for (const auto& [port, object] : midi_taps) qz::host::free_object(object);
      qz::host::free_object(tap);
      return kExitBadUsage;
    }
  }

  qz::consumer::catch_interrupt();
  // The device's own rate: P ppm fast means P ppm more frames a second.
  const double device_rate = session.sample_rate * (1.0 + rate_ppm * 1e-6);
  Tone notes{session.sample_rate, session.block};
  std::vector<double> left(block_frames), right(block_frames);
  double* ins[] = {left.data(), right.data()};
  std::size_t next_midi = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t frame = 0;
  auto send = [&](int port, const std::vector<int>& bytes) {
    for (const auto& [object_port, object] : midi_taps) {
      if (object_port != port) continue;
      for (int byte : bytes) qz::host::send_int(object, byte);
      bytes_sent += bytes.size();
    }
  };
  const auto start = std::chrono::steady_clock::now();
  for (; session.frames - frame >= block_frames && !qz::consumer::interrupted(); frame += block_frames) {
    // A host delivers control messages between signal blocks: every byte due
    // at this block's first frame goes before its perform call.
    if (tone) {
      const auto bytes = notes.due(frame);
      if (!bytes.empty()) send(kTonePort, bytes);
    }
    for (; next_midi < session.midi.size() && session.midi[next_midi].frame == frame; ++next_midi)
      send(session.midi[next_midi].port, session.midi[next_midi].bytes);
    for (std::uint64_t k = 0; k < block_frames; ++k) {
      left[k] = session.left.at(frame + k, session.sample_rate);
      right[k] = session.right.at(frame + k, session.sample_rate);
    }
    qz::host::perform(tap, ins, 2, session.block);
    if (timing_log != nullptr) {
      // Flushed a line at a time: a reader follows the log while it grows,
      // and must never meet half a line (the C runtime's line buffering is
      // full buffering on Windows).
      // A log that lost lines is a wrong reference, so a failed write is
      // told at the end (the stream itself plays on).
      if (std::fprintf(timing_log, "%llu %lld\n", static_cast<unsigned long long>(frame + block_frames),
                       static_cast<long long>(qz::platform::monotonic_ns())) < 0 ||
          std::fflush(timing_log) != 0) {
        if (log_error == 0) log_error = errno != 0 ? errno : EIO;
      }
    }
    if (pace) {
      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(frame + block_frames) / device_rate));
      if (timing_log == nullptr) {
        std::this_thread::sleep_until(due);
      } else {
        std::this_thread::sleep_until(due - kSpinBefore);
        while (std::chrono::steady_clock::now() < due) {
        }
      }
    }
  }
  for (const auto& [port, object] : midi_taps) qz::host::free_object(object);
  qz::host::free_object(tap);
  if (timing_log != nullptr && std::fclose(timing_log) != 0 && log_error == 0) log_error = errno != 0 ? errno : EIO;
  if (log_error != 0) {
    std::fprintf(stderr, "qzrun: %s: cannot write: %s\n", timing_log_path.c_str(), std::strerror(log_error));
  }
  std::printf("qzrun: played %llu frames (%.3f s at %.0f Hz) in blocks of %d, sent %llu MIDI bytes to %zu port(s)%s\n",
              static_cast<unsigned long long>(frame), static_cast<double>(frame) / session.sample_rate,
              session.sample_rate, session.block, static_cast<unsigned long long>(bytes_sent), midi_taps.size(),
              qz::consumer::interrupted() ? " (interrupted)" : "");
  return log_error != 0 ? kExitLogFailed : 0;
}
