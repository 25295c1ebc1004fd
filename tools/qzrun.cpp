// qzrun: plays a session (see tools/session.h) through the real plug-in
// files in the stand-in host: loads qzmain~ and qzmidi, creates qzmain~ and
// one qzmidi per port, builds the signal chain and performs block after
// block, paced in real time, feeding each block's MIDI bytes just before it.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/session.h"
#include "tools/terminal.h"
#include "host/runner.h"

namespace {

constexpr int kExitBadUsage = 2;
constexpr int kExitBadSession = 3;
constexpr int kExitPluginFailed = 4;

constexpr char kUsage[] =
    "Usage: qzrun SESSION [--plugins DIR] [--no-pace]\n"
    "\n"
    "Plays SESSION (a text file: signal, sample rate, block size, duration, MIDI\n"
    "ports and bytes with their frames) through the qzmain~ and qzmidi plug-in\n"
    "files in the stand-in host, paced in real time, until its end or Ctrl-C.\n"
    "\n"
    "  --plugins DIR  folder of the plug-in files (default: beside qzrun)\n"
    "  --no-pace      perform blocks as fast as possible\n"
    "  -h, --help     this text\n"
    "\n"
    "Exit status: 0 played; 2 bad command line; 3 bad session file;\n"
    "4 a plug-in could not be loaded or an object not made.\n";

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

}  // namespace

int main(int argc, char** argv) {
  std::string session_path;
  std::string plugins = folder_of(argv[0]);
  bool pace = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--plugins" && i + 1 < argc) {
      plugins = argv[++i];
      if (!plugins.empty() && plugins.back() != '/' && plugins.back() != '\\') plugins += '/';
    } else if (arg == "--no-pace") {
      pace = false;
    } else if (session_path.empty() && (arg.empty() || arg[0] != '-')) {
      session_path = arg;
    } else {
      std::fprintf(stderr, "qzrun: unknown argument \"%s\" (see qzrun --help)\n", argv[i]);
      return kExitBadUsage;
    }
  }
  if (session_path.empty()) {
    std::fputs("qzrun: no session file given (see qzrun --help)\n", stderr);
    return kExitBadUsage;
  }
  qz::consumer::Session session;
  std::string error;
  if (!qz::consumer::load_session(session_path, session, &error)) {
    std::fprintf(stderr, "qzrun: %s\n", error.c_str());
    return kExitBadSession;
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
  const auto block = static_cast<std::uint64_t>(session.block);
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

  qz::consumer::catch_interrupt();
  std::vector<double> left(block), right(block);
  double* ins[] = {left.data(), right.data()};
  std::size_t next_midi = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t frame = 0;
  const auto start = std::chrono::steady_clock::now();
  for (; frame < session.frames && !qz::consumer::interrupted(); frame += block) {
    // A host delivers control messages between signal blocks: every byte due
    // at this block's first frame goes before its perform call.
    for (; next_midi < session.midi.size() && session.midi[next_midi].frame == frame; ++next_midi) {
      const auto& m = session.midi[next_midi];
      for (const auto& [port, object] : midi_taps) {
        if (port != m.port) continue;
        for (int byte : m.bytes) qz::host::send_int(object, byte);
        bytes_sent += m.bytes.size();
      }
    }
    for (std::uint64_t k = 0; k < block; ++k) {
      left[k] = session.left.at(frame + k, session.sample_rate);
      right[k] = session.right.at(frame + k, session.sample_rate);
    }
    qz::host::perform(tap, ins, 2, session.block);
    if (pace) {
      const auto due = std::chrono::duration<double>(static_cast<double>(frame + block) / session.sample_rate);
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(due));
    }
  }
  for (const auto& [port, object] : midi_taps) qz::host::free_object(object);
  qz::host::free_object(tap);
  std::printf("qzrun: played %llu frames (%.3f s at %.0f Hz) in blocks of %d, sent %llu MIDI bytes to %zu port(s)%s\n",
              static_cast<unsigned long long>(frame), static_cast<double>(frame) / session.sample_rate,
              session.sample_rate, session.block, static_cast<unsigned long long>(bytes_sent), midi_taps.size(),
              qz::consumer::interrupted() ? " (interrupted)" : "");
  return 0;
}
