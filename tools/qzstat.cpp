// qzstat: the state of both bridge regions, once, continuously, or as JSON.
// It opens only regions that exist: looking never creates one.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "consumer/regions.h"
#include "tools/command_line.h"
#include "tools/status.h"
#include "tools/terminal.h"
#include "platform/clock.h"

namespace {

// The exit statuses kUsage promises to scripts; a change here needs one there.
constexpr int kExitBadUsage = 2;
constexpr int kExitRegionMissing = 3;
constexpr long kDefaultIntervalMs = 500;

constexpr char kUsage[] =
    "Usage: qzstat [-w] [-i MS] [--json]\n"
    "\n"
    "Prints the state of the audio bridge region (magic, owner token, heartbeat\n"
    "age, sample rate, write index, frame total, capture deadline) and of the MIDI\n"
    "bridge region (magic, next sequence, accepted owner, registered objects per port).\n"
    "A region that does not exist yet is reported so; qzstat never creates one.\n"
    "An object under a region's name that cannot be used (too small, another\n"
    "user's, open to other users) is reported with the reason and how to remove it.\n"
    "\n"
    "  -w, --watch        print again every interval until Ctrl-C\n"
    "  -i, --interval MS  interval of --watch in milliseconds (default 500)\n"
    "      --json         one JSON object per report, on one line\n"
    "  -h, --help         this text\n"
    "      --version      the version of qzstat and of the reader library\n"
    "\n"
    "Values go after \"=\" or as the next argument (--interval=100, -wi 100); \"--\"\n"
    "ends the options.\n"
    "\n"
    "Exit status: 0 both regions exist, 3 one or both do not exist (yet) or are refused,\n"
    "2 bad command line.\n";

// Long options without a short form return these.
enum : int { kJson = 0x100, kVersion };

// The leading colon separates a missing value (':') from an unknown option ('?'). "-wi 100" reads
// as -w, then -i with "100".
constexpr char kShortOptions[] = ":wi:h";
const option kOptions[] = {
    {"watch", no_argument, nullptr, 'w'},         {"interval", required_argument, nullptr, 'i'},
    {"json", no_argument, nullptr, kJson},        {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},  {nullptr, 0, nullptr, 0},
};

struct Options {
  bool watch = false;
  bool json = false;
  long interval_ms = kDefaultIntervalMs;
};

// run goes on to the reports; done means help or version was printed, and main exits with 0; bad
// means the reason is already on stderr, and main exits with 2.
enum class Parsed { run, done, bad };

// Fills options from the command line, leaving the defaults where nothing is given. Help and
// version return at once, without looking at later arguments.
Parsed parse(int argc, char** argv, Options& options) {
  opterr = 0;  // our own messages, in our words
  for (;;) {
    int long_index = -1;
    const int c = getopt_long(argc, argv, kShortOptions, kOptions, &long_index);
    if (c == -1) break;
    if (c == '?' || c == ':') {
      std::fprintf(stderr, "qzstat: %s (see qzstat --help)\n", qz::consumer::refused_option(c, argv, kOptions).c_str());
      return Parsed::bad;
    }
    switch (c) {
      case 'h': std::fputs(kUsage, stdout); return Parsed::done;
      case kVersion: qz::consumer::print_version(stdout, "qzstat"); return Parsed::done;
      case 'w': options.watch = true; break;
      case kJson: options.json = true; break;
      case 'i': {
        char* end = nullptr;
        options.interval_ms = std::strtol(optarg, &end, 10);
        // Text must be a whole number to its end, so "100ms" fails. A number too large for long
        // comes back from strtol as LONG_MAX and fails the range check. The lower limit equals the
        // 10 ms step in which main waits.
        if (end == optarg || *end != '\0' || options.interval_ms < 10 || options.interval_ms > 60000) {
          std::fprintf(stderr, "qzstat: %s wants milliseconds from 10 to 60000, not \"%s\"\n",
                       qz::consumer::option_text(c, long_index, kOptions).c_str(), optarg);
          return Parsed::bad;
        }
        break;
      }
      default: return Parsed::bad;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "qzstat: unexpected argument \"%s\": qzstat takes options only (see qzstat --help)\n",
                 argv[optind]);
    return Parsed::bad;
  }
  return Parsed::run;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const Parsed parsed = parse(argc, argv, options);
  if (parsed != Parsed::run) return parsed == Parsed::done ? 0 : kExitBadUsage;
  using qz::consumer::OpenMode;
  // Set up before the first report, so that Ctrl-C ends the loop through interrupted() and the
  // last status is still returned.
  qz::consumer::catch_interrupt();
  // Screen clearing is only for watched text on a terminal; JSON and redirected output stay free
  // of escape sequences.
  const bool clear_screen = options.watch && !options.json && qz::consumer::is_terminal(stdout);
  int status = 0;
  do {
    // Opened afresh each round: a region may come into being, or vanish
    // with its last user, while we watch.
    const qz::consumer::Regions regions(OpenMode::existing_only);
    const auto report = qz::consumer::read_status(regions, qz::platform::tick_ms());
    const std::string text = options.json ? qz::consumer::format_json(report) + "\n"
                                          : qz::consumer::format_text(report);
    // Moves the cursor to the top left, then erases the screen, so each report replaces the last.
    if (clear_screen) std::fputs("\x1b[H\x1b[2J", stdout);
    std::fputs(text.c_str(), stdout);
    // Output to a pipe or file is buffered in full; without the flush a program reading --watch
    // would get its reports late and in clumps.
    std::fflush(stdout);
    // Overwritten each round, so the exit status tells of the last report only. One region without
    // the other still gives 3.
    status = report.audio_exists && report.midi_exists ? 0 : kExitRegionMissing;
    if (!options.watch) break;
    // Sleeps in 10 ms steps so that Ctrl-C is noticed promptly even at an interval of 60000. The
    // wait rounds up to whole steps: 25 takes three sleeps, about 30 ms. Time spent on the report
    // comes on top.
    for (long waited = 0; waited < options.interval_ms && !qz::consumer::interrupted(); waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (!qz::consumer::interrupted());
  return status;
}
