// qzcapture: records what the bridge hands over, audio to a WAV file and
// MIDI to a Standard MIDI File.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/capture.h"
#include "tools/capture_recovery.h"
#include "tools/command_line.h"
#include "tools/terminal.h"

namespace {

// Turns the command line into a CaptureOptions for run_capture or, with --recover, a file name for
// recover_capture. main reads the options in one pass; the value parsers write straight into the
// options struct and leave the default there when they refuse a text. Checks that need the whole
// command line, such as a stray argument or --recover mixed with capture options, wait until that
// pass is over and still come before either function is called. A refused command line gives one
// line on standard error and kCaptureBadUsage; otherwise the exit status is what the called
// function returned.
constexpr char kUsage[] =
    "Usage: qzcapture [options]\n"
    "       qzcapture --recover MIDI-FILE\n"
    "\n"
    "Waits for an audio tap (qzmain~) to own the audio bridge, opens capture and\n"
    "records until the duration is reached or it is asked to stop (Ctrl-C, SIGTERM,\n"
    "SIGHUP; on Windows also closing the console, logging off, shutting down), then\n"
    "closes capture and writes the audio as a 32-bit float stereo WAV at the\n"
    "owner's sample rate (RF64 past 4 GiB) and the MIDI as a Standard MIDI File\n"
    "(format 1, one track per port) whose event times are the audio frames at which\n"
    "the events arrived. It never replaces an existing WAV, MIDI, journal or anchors\n"
    "file unless given -y; a link by one of those names counts as a file there, and\n"
    "-y puts the new file in its place, never writing through it. Of two captures\n"
    "started on the same names, one records and the other exits 9.\n"
    "\n"
    "The WAV carries its start in time (a bext chunk: frame 0's local date and time,\n"
    "and its samples since that midnight), and beside it WAV-FILE.anchors.jsonl ties\n"
    "a file frame to the system clock and the wall clock (UTC) once a second, as\n"
    "measured from the audio device's pace; the summary gives that pace against the\n"
    "system clock in ppm.\n"
    "\n"
    "Four times a second the WAV header is brought up to date and the MIDI events\n"
    "of the frames it covers go to a journal beside the MIDI file\n"
    "(MIDI-FILE.journal), so a capture that is killed leaves a valid WAV of all but\n"
    "at most its last quarter second, and a journal that --recover turns into the\n"
    "MIDI file (then removes).\n"
    "\n"
    "  -o, --wav FILE         audio file (default capture.wav)\n"
    "  -m, --midi FILE        MIDI file (default capture.mid)\n"
    "  -d, --seconds S        record S seconds of audio (default: until asked to stop)\n"
    "  -y, --overwrite        replace the files if they exist\n"
    "      --max-size SIZE    stop once the WAV would grow past SIZE bytes (K, M, G\n"
    "                         or T: KiB to TiB; default: no limit but the disk's)\n"
    "      --owner-timeout S  wait at most S seconds for an owner (default 10)\n"
    "      --audio-timeout S  give up when no audio arrives for S seconds (default 2)\n"
    "      --json             print the summary as one JSON object\n"
    "      --recover FILE     write the MIDI file FILE from FILE.journal of a killed capture\n"
    "  -q, --quiet            no live feedback\n"
    "  -h, --help             this text\n"
    "      --version          the version of qzcapture and of the reader library\n"
    "\n"
    "Values go after \"=\" or as the next argument (--seconds=2, -d 2, -qd2); \"--\"\n"
    "ends the options.\n"
    "\n"
    "On a terminal (standard error), unless -q: a line while it waits for an owner,\n"
    "then a progress line: time recorded (with -d: percent done, time left), frames,\n"
    "sample rate, the peak of each channel since the last update in dBFS (CLIP at\n"
    "0 dBFS or above), events, and what was lost.\n"
    "\n"
    "Frames lost to the ring (a reader too far behind) are written as silence, so\n"
    "that audio and MIDI keep one timeline; the summary counts them, and beside\n"
    "them the MIDI events lost: overwritten by the ring, skipped (a slot left\n"
    "half-written), and refused (a port, status or data byte no tap writes, so\n"
    "another program wrote it; kept out of the MIDI file).\n"
    "\n"
    "It never fills a disk: it stops, files whole, while 16 MiB and the room the\n"
    "MIDI file needs are still free on the disk of each file (status 5).\n"
    "\n"
    "Exit status: 0 recorded (or recovered); 2 bad command line; 3 no owner within\n"
    "the timeout; 4 no audio arriving (the tap stopped, or its process died); 5 a\n"
    "file cannot be written, the disk is nearly full or --max-size is reached (the\n"
    "files hold what came before; the message says how much), or for --recover the\n"
    "journal cannot be read; 6 the sample rate changed mid-capture (the files hold\n"
    "what came before); 7 the regions cannot be opened;\n"
    "8 a bad region (a sample rate outside 1 to 768000 Hz, or a region truncated\n"
    "by another process: the files hold what came before); 9 a file exists and\n"
    "-y was not given (nothing was recorded); 10 --recover stopped at a damaged\n"
    "journal record (the events before it are written, the journal is kept).\n";

// The smallest --max-size: a WAV header and some frames.
constexpr std::uint64_t kMinMaxSize = 1024;

// Long options without a short form return these.
enum : int { kOwnerTimeout = 0x100, kAudioTimeout, kJson, kRecover, kVersion, kMaxSize };

// The leading colon makes getopt_long return ':' for a missing value instead of '?', so the two
// errors can be told apart. A letter followed by a colon takes a value; q, y and h take none.
constexpr char kShortOptions[] = ":o:m:d:qyh";
// A long option with a short form returns that form's letter, so both reach the same case in main.
// The others return enum values from 0x100 up, which no option letter can equal. getopt_long finds
// the end of the table by the all-null entry, so it must stay last.
const option kOptions[] = {
    {"wav", required_argument, nullptr, 'o'},
    {"midi", required_argument, nullptr, 'm'},
    {"seconds", required_argument, nullptr, 'd'},
    {"owner-timeout", required_argument, nullptr, kOwnerTimeout},
    {"audio-timeout", required_argument, nullptr, kAudioTimeout},
    {"json", no_argument, nullptr, kJson},
    {"recover", required_argument, nullptr, kRecover},
    {"overwrite", no_argument, nullptr, 'y'},
    {"max-size", required_argument, nullptr, kMaxSize},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// Accepts a text only if strtod uses up all of it: "2.5" gives 2.5, while "2s" and an empty text
// are refused. The range runs from `min` to 86400 seconds (24 hours), both included, and `out`
// changes only on success.
bool seconds_value(const char* text, double min, double& out) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // Written as !(v >= min) rather than v < min because strtod also reads "nan", for which every
  // comparison is false. Infinity falls to the upper limit.
  if (end == text || *end != '\0' || !(v >= min) || v > 86400.0) return false;
  out = v;
  return true;
}

// A size in bytes, with K, M, G or T (either case) for KiB to TiB; at least
// `min`.
bool size_value(const char* text, std::uint64_t min, std::uint64_t& out) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // Refuses negative numbers and NaN. Infinity passes here and is stopped by the upper limit on
  // `bytes` below.
  if (end == text || !(v >= 0)) return false;
  double scale = 1;
  if (*end != '\0') {
    const char* const units = "KMGT";
    // strchr would also find the string's terminating zero, so the test for '\0' above must come
    // first. The cast matters because toupper is undefined for a negative char.
    const char* unit = std::strchr(units, std::toupper(static_cast<unsigned char>(*end)));
    // Only a single letter may follow the number, so "4GB" and "4GiB" are refused.
    if (unit == nullptr || end[1] != '\0') return false;
    // The letter's place in `units` gives the power of two: for "1.5M" the place is 1, the scale
    // 2^20 and the result 1572864 bytes.
    scale = std::ldexp(1.0, 10 * static_cast<int>(unit - units + 1));
  }
  // Rounded down after scaling, so "1.5K" keeps its half and gives 1536; only a fraction of a byte
  // is lost.
  const double bytes = std::floor(v * scale);
  // The range is checked while the value is still a double, since converting one that does not fit
  // in a uint64 is undefined.
  if (bytes < static_cast<double>(min) || bytes > 0x1p63) return false;
  out = static_cast<std::uint64_t>(bytes);
  return true;
}

// Returns the exit status as well as printing, so that main can leave with a single return
// statement.
int bad_usage(const std::string& what) {
  std::fprintf(stderr, "qzcapture: %s (see qzcapture --help)\n", what.c_str());
  return qz::consumer::kCaptureBadUsage;
}

}  // namespace

int main(int argc, char** argv) {
  qz::consumer::CaptureOptions options;
  bool quiet = false;
  const char* recover = nullptr;
  std::string capture_option;  // the first option that only a capture takes
  opterr = 0;                  // our own messages, in our words
  for (;;) {
    // getopt_long sets this only for a long option. Starting from -1 each round keeps a short
    // option from being named by an earlier option's index.
    int long_index = -1;
    const int c = getopt_long(argc, argv, kShortOptions, kOptions, &long_index);
    if (c == -1) break;
    if (c == '?' || c == ':') return bad_usage(qz::consumer::refused_option(c, argv, kOptions));
    const std::string name = qz::consumer::option_text(c, long_index, kOptions);
    // Remembered here but judged only after the loop, so "-q --recover a.mid" and "--recover a.mid
    // -q" are refused alike.
    if (c != kRecover && c != 'h' && c != kVersion && capture_option.empty()) capture_option = name;
    auto bad_value = [&](const char* what) {
      std::fprintf(stderr, "qzcapture: %s wants %s, not \"%s\"\n", name.c_str(), what, optarg);
      return qz::consumer::kCaptureBadUsage;
    };
    switch (c) {
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      case kVersion:
        qz::consumer::print_version(stdout, "qzcapture");
        return 0;
      case 'q': quiet = true; break;
      case 'y': options.overwrite = true; break;
      case kJson: options.json = true; break;
      // Keeps a pointer into argv, which lives as long as main does. Given twice, the last one
      // counts.
      case kRecover: recover = optarg; break;
      case 'o': options.wav_path = optarg; break;
      case 'm': options.midi_path = optarg; break;
      case 'd':
        if (!seconds_value(optarg, 0.001, options.seconds)) return bad_value("a number of seconds above 0");
        break;
      case kOwnerTimeout:
        // Zero is a valid value here, unlike for --seconds and --audio-timeout, whose minimums lie
        // above it.
        if (!seconds_value(optarg, 0.0, options.owner_timeout_s)) return bad_value("a number of seconds");
        break;
      case kMaxSize:
        // The "1K" in the message below is kMinMaxSize written out; change both together.
        if (!size_value(optarg, kMinMaxSize, options.max_wav_bytes)) {
          return bad_value("a size of at least 1K (bytes, or with K, M, G or T)");
        }
        break;
      case kAudioTimeout:
        if (!seconds_value(optarg, 0.01, options.audio_timeout_s)) return bad_value("a number of seconds above 0");
        break;
      // Reached only if an option is added to the tables without a case here, as unknown options
      // have already returned above.
      default: return bad_usage("unknown option");
    }
  }
  // optind now stands at the first argument that is neither an option nor an option's value, as in
  // "qzcapture out.wav".
  if (optind < argc) {
    return bad_usage("unexpected argument \"" + std::string(argv[optind]) + "\": qzcapture takes options only");
  }
  if (recover != nullptr) {
    if (!capture_option.empty()) {
      return bad_usage("--recover takes no other option, not \"" + capture_option + "\"");
    }
    return qz::consumer::recover_capture(recover, stderr, stdout);
  }
  // Progress goes to standard error, so that stream decides: redirecting standard output alone
  // leaves it on.
  options.progress = !quiet && qz::consumer::is_terminal(stderr);
  // The status is held in a variable because interrupt_handled must come after run_capture has
  // returned, whatever the outcome, and before main does.
  const int status = qz::consumer::run_capture(options, stderr, stdout);
  qz::consumer::interrupt_handled();
  return status;
}
