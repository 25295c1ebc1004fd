// qzstat: the state of both bridge regions, once, continuously, or as JSON.
// It opens only regions that exist: looking never creates one.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "consumer/regions.h"
#include "tools/status.h"
#include "tools/terminal.h"
#include "platform/clock.h"

namespace {

constexpr int kExitBadUsage = 2;
constexpr int kExitRegionMissing = 3;
constexpr long kDefaultIntervalMs = 500;

constexpr char kUsage[] =
    "Usage: qzstat [--watch] [--interval MS] [--json]\n"
    "\n"
    "Prints the state of the audio bridge region (magic, owner token, heartbeat\n"
    "age, sample rate, write index, frame total, capture deadline) and of the MIDI\n"
    "bridge region (magic, next sequence, accepted owner, registered objects per port).\n"
    "A region that does not exist yet is reported so; qzstat never creates one.\n"
    "An object under a region's name that cannot be used (too small, another\n"
    "user's, open to other users) is reported with the reason and how to remove it.\n"
    "\n"
    "  --watch        print again every interval until Ctrl-C\n"
    "  --interval MS  interval of --watch in milliseconds (default 500)\n"
    "  --json         one JSON object per report, on one line\n"
    "  --help         this text\n"
    "\n"
    "Exit status: 0 both regions exist, 3 one or both do not exist (yet) or are refused,\n"
    "2 bad command line.\n";

struct Options {
  bool watch = false;
  bool json = false;
  long interval_ms = kDefaultIntervalMs;
};

bool parse(int argc, char** argv, Options& options, bool& help) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--watch") {
      options.watch = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--interval" && i + 1 < argc) {
      char* end = nullptr;
      options.interval_ms = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || options.interval_ms < 10 || options.interval_ms > 60000) {
        std::fprintf(stderr, "qzstat: --interval wants milliseconds from 10 to 60000, not \"%s\"\n", argv[i]);
        return false;
      }
    } else {
      std::fprintf(stderr, "qzstat: unknown argument \"%s\" (see qzstat --help)\n", argv[i]);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool help = false;
  if (!parse(argc, argv, options, help)) return kExitBadUsage;
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  using qz::consumer::OpenMode;
  qz::consumer::catch_interrupt();
  const bool clear_screen = options.watch && !options.json && qz::consumer::is_terminal(stdout);
  int status = 0;
  do {
    // Opened afresh each round: a region may come into being, or vanish
    // with its last user, while we watch.
    const qz::consumer::Regions regions(OpenMode::existing_only);
    const auto report = qz::consumer::read_status(regions, qz::platform::tick_ms());
    const std::string text = options.json ? qz::consumer::format_json(report) + "\n"
                                          : qz::consumer::format_text(report);
    if (clear_screen) std::fputs("\x1b[H\x1b[2J", stdout);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    status = report.audio_exists && report.midi_exists ? 0 : kExitRegionMissing;
    if (!options.watch) break;
    for (long waited = 0; waited < options.interval_ms && !qz::consumer::interrupted(); waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (!qz::consumer::interrupted());
  return status;
}
