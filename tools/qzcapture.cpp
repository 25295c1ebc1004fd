// qzcapture: records what the bridge hands over, audio to a WAV file and
// MIDI to a Standard MIDI File.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/capture.h"
#include "tools/capture_recovery.h"
#include "tools/terminal.h"

namespace {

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
    "the events arrived.\n"
    "\n"
    "Several times a second the WAV header is brought up to date and the MIDI events\n"
    "go to a journal beside the MIDI file (MIDI-FILE.journal), so a capture that is\n"
    "killed leaves a valid WAV of all but its last second at most; --recover turns\n"
    "the journal into the MIDI file and removes it.\n"
    "\n"
    "  -o, --wav FILE         audio file (default capture.wav)\n"
    "  -m, --midi FILE        MIDI file (default capture.mid)\n"
    "  -d, --seconds S        record S seconds of audio (default: until asked to stop)\n"
    "      --owner-timeout S  wait at most S seconds for an owner (default 10)\n"
    "      --audio-timeout S  give up when no audio arrives for S seconds (default 2)\n"
    "      --json             print the summary as one JSON object\n"
    "      --recover FILE     write the MIDI file FILE from FILE.journal of a killed capture\n"
    "  -q, --quiet            no live progress (it is shown only on a terminal anyway)\n"
    "  -h, --help             this text\n"
    "\n"
    "Frames lost to the ring (a reader too far behind) are written as silence, so\n"
    "that audio and MIDI keep one timeline; the summary counts them.\n"
    "\n"
    "Exit status: 0 recorded (or recovered); 2 bad command line; 3 no owner within\n"
    "the timeout; 4 no audio arriving (the tap stopped, or its process died); 5 a\n"
    "file cannot be written (the files hold what came before; the message says how\n"
    "much), or for --recover the journal cannot be read; 6 the sample rate changed\n"
    "mid-capture (the files hold what came before); 7 the regions cannot be opened;\n"
    "8 a bad region (a sample rate outside 1 to 768000 Hz, or a region truncated\n"
    "by another process: the files hold what came before).\n"
    "10 --recover stopped at a damaged journal record (the events before it are\n"
    "written, the journal is kept).\n";

bool seconds_value(const char* text, double min, double& out) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= min) || v > 86400.0) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qz::consumer::CaptureOptions options;
  bool quiet = false;
  const char* recover = nullptr;
  const char* capture_option = nullptr;  // the first option that only a capture takes
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg != "--recover" && arg != "-h" && arg != "--help" && capture_option == nullptr) capture_option = argv[i];
    const bool has_value = i + 1 < argc;
    auto bad_value = [&](const char* what) {
      std::fprintf(stderr, "qzcapture: %s wants %s, not \"%s\"\n", arg.c_str(), what, argv[i]);
      return qz::consumer::kCaptureBadUsage;
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "-q" || arg == "--quiet") {
      quiet = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--recover" && has_value) {
      recover = argv[++i];
    } else if ((arg == "-o" || arg == "--wav") && has_value) {
      options.wav_path = argv[++i];
    } else if ((arg == "-m" || arg == "--midi") && has_value) {
      options.midi_path = argv[++i];
    } else if ((arg == "-d" || arg == "--seconds") && has_value) {
      if (!seconds_value(argv[++i], 0.001, options.seconds)) return bad_value("a number of seconds above 0");
    } else if (arg == "--owner-timeout" && has_value) {
      if (!seconds_value(argv[++i], 0.0, options.owner_timeout_s)) return bad_value("a number of seconds");
    } else if (arg == "--audio-timeout" && has_value) {
      if (!seconds_value(argv[++i], 0.01, options.audio_timeout_s)) return bad_value("a number of seconds above 0");
    } else {
      const bool takes_value = arg == "-o" || arg == "--wav" || arg == "-m" || arg == "--midi" || arg == "-d" ||
                               arg == "--seconds" || arg == "--owner-timeout" || arg == "--audio-timeout" ||
                               arg == "--recover";
      std::fprintf(stderr, "qzcapture: %s \"%s\" (see qzcapture --help)\n",
                   takes_value ? "missing value after" : "unknown argument", argv[i]);
      return qz::consumer::kCaptureBadUsage;
    }
  }
  if (recover != nullptr) {
    if (capture_option != nullptr) {
      std::fprintf(stderr, "qzcapture: --recover takes no other option, not \"%s\" (see qzcapture --help)\n",
                   capture_option);
      return qz::consumer::kCaptureBadUsage;
    }
    return qz::consumer::recover_capture(recover, stderr, stdout);
  }
  options.progress = !quiet && qz::consumer::is_terminal(stderr);
  const int status = qz::consumer::run_capture(options, stderr, stdout);
  qz::consumer::interrupt_handled();
  return status;
}
