// qzjack: the stream the audio bridge carries, as the ports of a JACK
// client, resampled from the producer's clock to the server's.
//
// Three threads: JACK's process thread runs the callback (player.h), which
// only copies from the hand-over rings; the reader thread polls the regions
// and runs the bridge (stream_reader.h, bridge.h); the main thread waits for
// a stop request or the server's end and draws the status line.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/thread.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "consumer/regions.h"
#include "jack/bridge.h"
#include "jack/hand_over.h"
#include "jack/player.h"
#include "jack/stream_reader.h"
#include "platform/clock.h"
#include "tools/command_line.h"
#include "tools/json_writer.h"
#include "tools/terminal.h"

namespace {

// The usage text below promises these numbers to scripts, so a change here needs the same change
// there.
constexpr int kExitStopped = 0;
constexpr int kExitBadUsage = 2;
constexpr int kExitNoServer = 3;
constexpr int kExitPorts = 4;
constexpr int kExitRegions = 7;
constexpr int kExitServerGone = 8;
constexpr int kExitRegionTruncated = 9;

constexpr char kUsage[] =
    "Usage: qzjack [options]\n"
    "\n"
    "Plays the stereo stream of the audio bridge (an audio tap, qzmain~, and\n"
    "what qzmidi posts beside it) as the ports of a JACK client, for every JACK\n"
    "program and PipeWire's JACK (pw-jack qzjack). It opens capture and keeps it\n"
    "open as qzcapture does, follows whichever tap owns the bridge, and converts\n"
    "from the producer's rate (8 kHz to 768 kHz) to the server's with an adaptive\n"
    "resampler whose ratio is the ratio of the two real clocks: the producer's, as\n"
    "measured from its frames, and the server's frame time. A control loop holds\n"
    "the latency (from the moment the producer publishes a frame to the moment\n"
    "the server plays it) at its target without audible steps.\n"
    "\n"
    "Ports: audio outputs out_1 (left) and out_2 (right); a MIDI output midi_<p>\n"
    "for each qzmidi port p, made when a qzmidi object first uses it. Each event\n"
    "goes out in the cycle, at the frame where its audio frame lands.\n"
    "\n"
    "When the producer goes away (released, stopped, its process died) or capture\n"
    "is lost, the outputs play silence until the next owner plays; an owner\n"
    "change, a sample rate change or frames lost to the ring start the stream\n"
    "again, muted until it is aligned, then faded in; the notes a stream left on\n"
    "get their note-offs as it ends.\n"
    "\n"
    "  -n, --name NAME        JACK client name (default qzjack)\n"
    "  -s, --server NAME      JACK server (default: $JACK_DEFAULT_SERVER, else the\n"
    "                         default server); qzjack never starts one\n"
    "  -c, --connect PORT     connect out_1 to the first PORT given, out_2 to the\n"
    "                         second, out_1 to the third, and so on\n"
    "  -l, --latency MS       target latency in ms, 1 to 1000 (default: three\n"
    "                         periods of the server plus the producer's block)\n"
    "      --json             print a summary as one JSON object at exit\n"
    "  -q, --quiet            no status line\n"
    "  -h, --help             this text\n"
    "      --version          the version of qzjack and of the reader library\n"
    "\n"
    "Values go after \"=\" or as the next argument (--latency=20, -l 20, -ql20);\n"
    "\"--\" ends the options. QZ_SESSION names the bridge's session as for the\n"
    "other tools.\n"
    "\n"
    "On a terminal (standard error), unless -q, a status line: state, latency\n"
    "and its target, the resampling ratio against the nominal one in ppm, the\n"
    "frames queued for the server (fill), and the xruns: the server's, and the\n"
    "cycles that found too few frames queued (short); and the bad regions met\n"
    "(a write index moved further than any owner writes: silence, then the\n"
    "stream from where the index stands), once there is one.\n"
    "\n"
    "Exit status: 0 stopped (Ctrl-C, SIGTERM, SIGHUP); 2 bad command line;\n"
    "3 the JACK server cannot be reached; 4 a port cannot be made or connected;\n"
    "7 the bridge regions cannot be opened; 8 the JACK server went away;\n"
    "9 a region was truncated by another process.\n";

// Options with a long form only get codes from 0x100 up, which no short option's character can
// equal in parse's switch.
enum : int { kJson = 0x100, kVersion };
// The leading colon makes getopt_long return ':' for a missing value and '?' for an unknown
// option, and parse tells the two apart when it words the refusal.
constexpr char kShortOptions[] = ":n:s:c:l:qh";
const option kOptions[] = {
    {"name", required_argument, nullptr, 'n'},    {"server", required_argument, nullptr, 's'},
    {"connect", required_argument, nullptr, 'c'}, {"latency", required_argument, nullptr, 'l'},
    {"json", no_argument, nullptr, kJson},        {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},          {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// The reader polls this often: the clock estimate's error falls with the
// time between polls (see qzcapture), and a poll costs a few header reads.
constexpr auto kPollInterval = std::chrono::microseconds(500);
// The main loop looks for a stop request, the server's end and a truncated region only between
// sleeps of this length, so it may notice any of them up to 250 ms late, with or without a status
// line.
constexpr auto kStatusEvery = std::chrono::milliseconds(250);
// The reader thread's real-time priority, this far below the process
// thread's (which JACK gives clients well below the server's own: 5 under
// a server at 10), and never under the lowest there is.
constexpr int kReaderPriorityBelow = 1;
constexpr int kLowestRealTimePriority = 1;
// How often JACK's clock is read against the system's: a line through ten
// seconds of such pairs follows whatever rate NTP gives the system clock.
constexpr std::int64_t kClockPairEveryNs = 50'000'000;
constexpr double kMinLatencyMs = 1;
constexpr double kMaxLatencyMs = 1000;

struct Options {
  std::string name = "qzjack";
  std::string server;
  std::vector<std::string> connect;
  // Zero means that no -l was given; parse refuses anything below 1 ms, so a user cannot ask for
  // it.
  double latency_ms = 0;
  bool json = false;
  bool quiet = false;
};

int bad_usage(const std::string& what) {
  std::fprintf(stderr, "qzjack: %s (see qzjack --help)\n", what.c_str());
  return kExitBadUsage;
}

// What the JACK callbacks reach.
struct Client {
  jack_client_t* client = nullptr;
  jack_port_t* out[2] = {nullptr, nullptr};
  std::unique_ptr<qz::jack::HandOver> hand_over;
  // Holds a reference into *hand_over. Members are destroyed in reverse order, so declaring it
  // after hand_over makes the player go first.
  std::unique_ptr<qz::jack::Player> player;
  // The server's 32-bit frame time, carried on in 64 bits.
  std::uint32_t last_frames = 0;
  // Starts at zero in the first cycle, not at the server's own count, so only differences between
  // its values mean anything.
  std::uint64_t frames64 = 0;
  bool have_frames = false;
  // Asked of the server once: after its end the library may not be called.
  std::string name;
  std::uint64_t sample_rate = 0;
  std::uint64_t period = 0;
  std::atomic<std::uint64_t> xruns{0};
  // Stored with release after gone_reason is filled; a thread that has seen it true with acquire
  // may read the text.
  std::atomic<bool> server_gone{false};
  char gone_reason[256] = {};
};

// JACK's process thread runs this once a period. It fetches and clears the port buffers, extends
// the frame time to 64 bits, then lets Player::cycle fill the audio and pass MIDI events back
// through the lambda. Nothing in it may block or allocate.
int process(jack_nframes_t frames, void* arg) {
  Client& c = *static_cast<Client*>(arg);
  auto* left = static_cast<float*>(jack_port_get_buffer(c.out[0], frames));
  auto* right = static_cast<float*>(jack_port_get_buffer(c.out[1], frames));
  void* midi_buffers[qz::jack::kMidiPorts] = {};
  std::uint32_t midi_last[qz::jack::kMidiPorts] = {};
  for (int p = 0; p < qz::jack::kMidiPorts; ++p) {
    // Pairs with the release store in make_port, so a handle seen here belongs to a fully
    // registered port. A port that appears between two cycles is simply picked up by the next one.
    auto* port = static_cast<jack_port_t*>(c.hand_over->midi_ports[static_cast<std::size_t>(p)].load(
        std::memory_order_acquire));
    if (port == nullptr) continue;
    midi_buffers[p] = jack_port_get_buffer(port, frames);
    // A MIDI output buffer has to be cleared in every cycle before anything is written, even when
    // no event is due, or it could still hold the events of an earlier cycle.
    jack_midi_clear_buffer(midi_buffers[p]);
  }
  // The frame time at this cycle's start (carried on past its 32 bits) and
  // JACK's filtered time of it.
  jack_nframes_t current_frames = 0;
  jack_time_t current_usecs = 0;
  jack_time_t next_usecs = 0;
  float period_usecs = 0;
  if (jack_get_cycle_times(c.client, &current_frames, &current_usecs, &next_usecs, &period_usecs) != 0) {
    current_frames = jack_last_frame_time(c.client);
    current_usecs = jack_last_frame_time(c.client) == current_frames ? jack_frames_to_time(c.client, current_frames) : 0;
  }
  // The unsigned 32-bit subtraction survives the wrap of the server's counter: from 4294967040 to
  // 256 it gives 512. The first cycle has nothing to subtract from and leaves the count at zero.
  if (c.have_frames) c.frames64 += static_cast<std::uint32_t>(current_frames - c.last_frames);
  c.last_frames = current_frames;
  c.have_frames = true;
  // JACK gives the time in microseconds, while the cycle records carry nanoseconds.
  c.player->cycle(frames, c.frames64, static_cast<std::int64_t>(current_usecs) * 1000, left, right,
                  [&](int port, std::uint32_t offset, const std::uint8_t* bytes, std::uint8_t size) {
                    const int p = port - 1;
                    // Ports count from 1 and the arrays from 0. An event for a port that is not
                    // registered is dropped here, since it has no buffer to go into.
                    if (p < 0 || p >= qz::jack::kMidiPorts || midi_buffers[p] == nullptr) return;
                    // Events of one buffer go in order of time.
                    offset = std::min(std::max(offset, midi_last[p]), frames - 1);
                    midi_last[p] = offset;
                    jack_midi_event_write(midi_buffers[p], offset, bytes, size);
                  });
  return 0;
}

// Only counts. The total is shown to the user and orders nothing else, so relaxed is enough.
int on_xrun(void* arg) {
  static_cast<Client*>(arg)->xruns.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Runs on one of the library's threads when the server ends. It only leaves a reason and a flag:
// the main thread does the reporting and closes the client.
void on_shutdown(jack_status_t, const char* reason, void* arg) {
  Client& c = *static_cast<Client*>(arg);
  // The text is copied because the pointer need not stay valid after this call. A reason longer
  // than 255 characters is cut, and a null one becomes empty.
  std::snprintf(c.gone_reason, sizeof c.gone_reason, "%s", reason != nullptr ? reason : "");
  c.server_gone.store(true, std::memory_order_release);
}

// JACK's clock against the system's at one moment: the tightest of a few
// brackets of system clock reads around a JACK clock read. False when none
// was tight (the thread was preempted every time).
bool jack_clock_pair(std::int64_t& jack_ns, std::int64_t& system_ns) {
  constexpr std::int64_t kTightNs = 20'000;
  // Starting at the limit makes one comparison do both jobs: a bracket of 20 us or more never
  // counts, and a narrower one wins only if it beats the best so far.
  std::int64_t best_width = kTightNs;
  bool found = false;
  for (int i = 0; i < 4; ++i) {
    const std::int64_t before = qz::platform::monotonic_ns();
    const auto jack = static_cast<std::int64_t>(jack_get_time()) * 1000;
    const std::int64_t after = qz::platform::monotonic_ns();
    if (after - before < best_width) {
      best_width = after - before;
      jack_ns = jack;
      // The JACK read happened somewhere between the two system reads, so the midpoint is wrong by
      // at most half the width: a bracket from 1000 to 5000 ns gives 3000, at most 2000 ns off.
      system_ns = before + (after - before) / 2;
      found = true;
    }
  }
  return found;
}

// These words go to the status line and also into the "state" field of the JSON summary, so
// rewording one changes what scripts see.
const char* state_text(qz::jack::BridgeState state) {
  switch (state) {
    case qz::jack::BridgeState::idle: return "waiting for a producer";
    case qz::jack::BridgeState::waiting_for_clock: return "measuring the producer's clock";
    case qz::jack::BridgeState::aligning: return "aligning";
    case qz::jack::BridgeState::locked: return "playing";
  }
  // Reached only by a value outside the enumeration. The switch has no default, which lets the
  // compiler point out a state added later and not handled.
  return "";
}

// What the main thread shows and the summary says, copied from the reader
// thread under a lock (neither thread is the real-time one).
struct Snapshot {
  qz::jack::BridgeStatus bridge;
  qz::jack::ReaderCounts counts;
  std::vector<int> ports;
};

// Returns true when the options are ready to use. False means that the program should exit at once
// with the code left in status, which is 0 after --help and --version and 2 after a refusal.
bool parse(int argc, char** argv, Options& o, int& status) {
  // Keeps getopt_long from printing its own message, since bad_usage prints one for the same
  // mistake.
  opterr = 0;
  for (;;) {
    int long_index = -1;
    const int c = getopt_long(argc, argv, kShortOptions, kOptions, &long_index);
    if (c == -1) break;
    if (c == '?' || c == ':') {
      status = bad_usage(qz::consumer::refused_option(c, argv, kOptions));
      return false;
    }
    const std::string name = qz::consumer::option_text(c, long_index, kOptions);
    switch (c) {
      case 'h': std::fputs(kUsage, stdout); status = 0; return false;
      case kVersion: qz::consumer::print_version(stdout, "qzjack"); status = 0; return false;
      case 'n':
        o.name = optarg;
        if (o.name.empty()) { status = bad_usage("--name wants a client name"); return false; }
        break;
      case 's':
        o.server = optarg;
        if (o.server.empty()) { status = bad_usage("--server wants a server name"); return false; }
        break;
      case 'c':
        if (*optarg == '\0') { status = bad_usage("--connect wants a port name"); return false; }
        // Each -c adds a port and the order matters, because main deals them out to the two
        // outputs in turn. For the options that hold a single value, the last one given wins.
        o.connect.emplace_back(optarg);
        break;
      case 'l': {
        char* end = nullptr;
        const double v = std::strtod(optarg, &end);
        // The range is tested in the negated form so that "nan", which strtod accepts, is refused
        // as well: every comparison with it is false. The test on *end refuses trailing text such
        // as "20ms".
        if (end == optarg || *end != '\0' || !(v >= kMinLatencyMs && v <= kMaxLatencyMs)) {
          std::fprintf(stderr, "qzjack: %s wants a latency in ms from 1 to 1000, not \"%s\"\n", name.c_str(), optarg);
          status = kExitBadUsage;
          return false;
        }
        o.latency_ms = v;
        break;
      }
      case kJson: o.json = true; break;
      case 'q': o.quiet = true; break;
      default: status = bad_usage("unknown option"); return false;
    }
  }
  // getopt_long has moved any plain arguments behind the options, so whatever is left from optind
  // on is something qzjack does not take.
  if (optind < argc) {
    status = bad_usage("unexpected argument \"" + std::string(argv[optind]) + "\": qzjack takes options only");
    return false;
  }
  return true;
}

// Called once the reader thread has been joined, so the snapshot needs no lock. The client's name,
// rate and period come from the copies in Client, because the library may not be asked for them
// after the server's end.
void print_summary(const Options& o, Client& c, const Snapshot& s, const std::string& server, int status,
                   bool interrupted) {
  const auto& b = s.bridge;
  if (o.json) {
    qz::consumer::JsonWriter json;
    json.begin_object()
        .field("status", status)
        .field("interrupted", interrupted)
        .field("client", c.name)
        .field("server", server)
        .field("sample_rate", c.sample_rate)
        .field("period", c.period)
        .field("state", state_text(b.state))
        .field("latency_ms", b.latency_s * 1e3, 4)
        .field("target_latency_ms", b.target_latency_s * 1e3, 4)
        .field("ratio_ppm", b.ratio_ppm, 3)
        .field("correction_ppm", b.correction_ppm, 3)
        .field("server_ppm", b.server_ppm, 3)
        .field("producer_ppm", b.producer_ppm, 3)
        .field("xruns", c.xruns.load())
        .field("underruns", c.hand_over->underruns.load())
        .field("streams", b.streams)
        .field("relocks", b.relocks)
        .field("owner_changes", s.counts.owner_changes)
        .field("laps", s.counts.laps)
        .field("frames_lost", s.counts.frames_lost)
        .field("stalls", s.counts.stalls)
        .field("bad_rates", s.counts.bad_rates)
        .field("bad_regions", s.counts.bad_regions)
        .field("midi_events", s.counts.midi_events);
    // A negative time is written as null, so that whoever parses the JSON cannot take it for a
    // duration.
    for (const auto& [name, seconds] : {std::pair{"first_lock_seconds", b.first_lock_s}, std::pair{"lock_seconds", b.last_lock_s}}) {
      if (seconds >= 0) {
        json.field(name, seconds, 4);
      } else {
        json.key(name).null();
      }
    }
    json.key("midi_ports").begin_array();
    for (int p : s.ports) json.number(p);
    json.end_array().end_object();
    std::printf("%s\n", json.text().c_str());
  } else {
    std::printf("qzjack: %s; xruns %" PRIu64 ", short cycles %" PRIu64 ", streams %" PRIu64 ", relocks %" PRIu64
                ", MIDI events %" PRIu64 "\n",
                state_text(b.state), c.xruns.load(), c.hand_over->underruns.load(), b.streams, b.relocks,
                s.counts.midi_events);
  }
  std::fflush(stdout);
}

}  // namespace

// Sets up in order of dependence: regions, hand-over, client, ports, callbacks, activation,
// connections, and the reader thread last. At the end the reader is stopped and joined before the
// summary is printed and the client closed.
int main(int argc, char** argv) {
  Options o;
  int status = 0;
  if (!parse(argc, argv, o, status)) return status;
  // From here on a stop request only raises a flag: one that comes while the
  // client is being made ends qzjack as cleanly as a later one.
  qz::consumer::catch_interrupt();

  // Opened before the JACK client exists, so a failure here can return without anything of JACK's
  // to close.
  qz::consumer::Regions regions(qz::consumer::OpenMode::create_or_open);
  if (!regions.ok()) {
    std::fprintf(stderr, "qzjack: %s\n",
                 (regions.audio_section().ok() ? regions.midi_section() : regions.audio_section()).error().c_str());
    return kExitRegions;
  }

  // Lives on main's stack while JACK's threads hold its address. Once the client is open, every
  // path out of main must therefore call jack_client_close before it returns.
  Client c;
  // Made before the process thread exists, zero-filled so that its pages
  // are there before the first cycle, and locked in memory where allowed.
  c.hand_over = std::make_unique<qz::jack::HandOver>();
  mlock(c.hand_over.get(), sizeof(qz::jack::HandOver));
  c.player = std::make_unique<qz::jack::Player>(*c.hand_over);

  const char* env_server = std::getenv("JACK_DEFAULT_SERVER");
  // This name is for messages and the summary only. Without -s the library is given no name and
  // looks at the environment variable itself.
  const std::string server = !o.server.empty() ? o.server : env_server != nullptr && *env_server ? env_server : "default";
  jack_status_t open_status{};
  // JackServerName announces that the name follows as an extra argument, so the flag and the
  // longer call below must be chosen by the same test.
  const auto open_options = static_cast<jack_options_t>(JackNoStartServer | (o.server.empty() ? 0 : JackServerName));
  c.client = o.server.empty() ? jack_client_open(o.name.c_str(), open_options, &open_status)
                              : jack_client_open(o.name.c_str(), open_options, &open_status, o.server.c_str());
  if (c.client == nullptr) {
    std::fprintf(stderr, "qzjack: cannot reach the JACK server \"%s\"%s\n", server.c_str(),
                 (open_status & JackServerFailed) != 0 ? " (is it running?)" : "");
    return kExitNoServer;
  }
  const double server_rate = jack_get_sample_rate(c.client);
  const std::uint32_t period = jack_get_buffer_size(c.client);
  // JACK may alter the requested name when another client already has it, so the real one is read
  // back.
  c.name = jack_get_client_name(c.client);
  c.sample_rate = static_cast<std::uint64_t>(server_rate);
  c.period = period;
  if (o.latency_ms > 0) {
    // The hand-over holds the latency's frames and two periods more.
    const double most_ms = static_cast<double>(qz::jack::kAudioHandOverFrames - 2 * period) / server_rate * 1e3;
    // With a period of 1024 at 192 kHz the limit is (131072 - 2048) / 192000 s, or 672 ms, so 700
    // ms is refused although parse accepted it. The check has to wait until here because it needs
    // the server's rate and period.
    if (o.latency_ms > most_ms) {
      jack_client_close(c.client);
      return bad_usage("--latency " + std::to_string(std::lround(o.latency_ms)) + " ms does not fit at " +
                       std::to_string(std::lround(server_rate)) + " Hz: at most " +
                       std::to_string(static_cast<long>(most_ms)) + " ms");
    }
  }
  // Both outputs must exist before activation, as process fetches their buffers without checking
  // for null.
  for (int i = 0; i < 2; ++i) {
    c.out[i] = jack_port_register(c.client, i == 0 ? "out_1" : "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (c.out[i] == nullptr) {
      std::fprintf(stderr, "qzjack: cannot make the port out_%d\n", i + 1);
      jack_client_close(c.client);
      return kExitPorts;
    }
  }
  // JACK takes callbacks only while the client is inactive, so these three calls have to stay
  // ahead of jack_activate.
  jack_set_process_callback(c.client, process, &c);
  jack_set_xrun_callback(c.client, on_xrun, &c);
  jack_on_info_shutdown(c.client, on_shutdown, &c);
  // From this call on, process may run at any moment on another thread; the hand-over, the player
  // and both outputs have to be in place already.
  if (jack_activate(c.client) != 0) {
    std::fprintf(stderr, "qzjack: the JACK server refused to start the client\n");
    jack_client_close(c.client);
    return kExitNoServer;
  }
  // JACK connects only the ports of an active client, so this cannot move above the activation.
  // Ports given as A, B, C put A and C on out_1 and B on out_2.
  for (std::size_t i = 0; i < o.connect.size(); ++i) {
    const int r = jack_connect(c.client, jack_port_name(c.out[i % 2]), o.connect[i].c_str());
    // EEXIST says that the connection is already there, which is what was asked for.
    if (r != 0 && r != EEXIST) {
      std::fprintf(stderr, "qzjack: cannot connect %s to \"%s\" (no such input port?)\n", jack_port_name(c.out[i % 2]),
                   o.connect[i].c_str());
      jack_client_close(c.client);
      return kExitPorts;
    }
  }

  qz::jack::BridgeSettings settings;
  settings.server_rate = server_rate;
  settings.period = period;
  settings.target_latency_s = o.latency_ms / 1e3;
  qz::jack::Bridge bridge(*c.hand_over, settings);
  // Registers one MIDI output and publishes its handle for the process callback. It asks the
  // server for the port, so it must not be called from the process thread.
  auto make_port = [&c](int port) {
    const std::string name = "midi_" + std::to_string(port);
    jack_port_t* p = jack_port_register(c.client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (p == nullptr) {
      std::fprintf(stderr, "\nqzjack: cannot make the MIDI port %s; its events are dropped\n", name.c_str());
      // The slot in midi_ports stays null after a failure, which is how process comes to drop this
      // port's events while everything else goes on.
      return true;
    }
    c.hand_over->midi_ports[static_cast<std::size_t>(port - 1)].store(p, std::memory_order_release);
    return true;
  };
  qz::jack::StreamReader reader(regions, bridge, make_port, qz::platform::tick_ms());

  // Guards snapshot alone. The bridge and the reader are used by the reader thread only once it
  // runs, and the process callback never takes this lock.
  std::mutex snapshot_lock;
  Snapshot snapshot;
  std::atomic<bool> stop{false};
  std::atomic<bool> truncated{false};
  // The reader thread's polls are the clock estimates' observations, and it
  // must refill the hand-over before the callback empties it: it runs at a
  // real-time priority just under the process thread's where the server
  // has one (and the system allows it), so that other programs' load does
  // not delay it. It never spins: it sleeps between polls.
  const int process_priority = jack_client_real_time_priority(c.client);
  std::thread reader_thread([&] {
    // JACK reports -1 when its client threads have no real-time priority; the reader then keeps
    // ordinary scheduling as well.
    if (process_priority >= kLowestRealTimePriority) {
      // A process thread at 5 puts the reader at 4; one at 1 leaves it at 1, because the result
      // may not drop below the lowest level.
      const int priority = std::max(process_priority - kReaderPriorityBelow, kLowestRealTimePriority);
      if (jack_acquire_real_time_scheduling(pthread_self(), priority) != 0) {
        std::fprintf(stderr, "qzjack: the reader thread cannot have a real-time priority; a busy system can "
                             "make it late, and the outputs run short\n");
      }
    }
    // Zero makes a clock pair due on the very first turn.
    std::int64_t next_pair_ns = 0;
    std::int64_t asked_ns = 0;  // when the loop asked to wake for this turn
    while (!stop.load(std::memory_order_acquire)) {
      if (const std::int64_t now = qz::platform::monotonic_ns(); now >= next_pair_ns) {
        std::int64_t jack_ns = 0;
        std::int64_t system_ns = 0;
        if (jack_clock_pair(jack_ns, system_ns)) bridge.note_clock_pair(jack_ns, system_ns);
        // Moves on even if no tight pair was found, so a failed attempt is repeated after 50 ms
        // and not on every poll.
        next_pair_ns = now + kClockPairEveryNs;
      }
      // A false result is treated as a truncated region: the flag ends the main loop too, and the
      // thread goes on to close the reader.
      if (!reader.turn(qz::platform::monotonic_ns(), qz::platform::tick_ms(), asked_ns)) {
        truncated.store(true, std::memory_order_release);
        break;
      }
      {
        // Held just for the copy, after the turn's work is done, so the main thread cannot hold up
        // a turn while it prints.
        std::lock_guard<std::mutex> hold(snapshot_lock);
        snapshot.bridge = bridge.status();
        snapshot.counts = reader.counts();
        snapshot.ports.assign(reader.ports().begin(), reader.ports().end());
      }
      // Taken right before the sleep, so that the next turn can tell how late the thread really
      // woke.
      asked_ns = qz::platform::monotonic_ns() + std::chrono::nanoseconds(kPollInterval).count();
      std::this_thread::sleep_for(kPollInterval);
    }
    // Runs on the thread that made the turns, however the loop ended. Unless the server is gone
    // the process callback is still active here, as the client is deactivated only after the join.
    reader.close();
  });

  const bool show = !o.quiet && qz::consumer::is_terminal(stderr);
  // True while the cursor stands at the end of a status line, so that the next full message starts
  // on a line of its own.
  bool shown = false;
  std::uint64_t bad_regions_told = 0;
  while (!qz::consumer::interrupted() && !c.server_gone.load(std::memory_order_acquire) &&
         !truncated.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(kStatusEvery);
    Snapshot s;
    {
      std::lock_guard<std::mutex> hold(snapshot_lock);
      s = snapshot;
    }
    // The count may rise by several between two looks and still gives one message. The check
    // stands before the test of show, so --quiet does not silence it.
    if (s.counts.bad_regions > bad_regions_told) {
      bad_regions_told = s.counts.bad_regions;
      std::fprintf(stderr,
                   "%sqzjack: bad audio region: its write index moved further than any owner writes; is another "
                   "program writing the region? silence, then the stream from where the index stands\n",
                   shown ? "\n" : "");
      shown = false;
    }
    if (!show) continue;
    const auto& b = s.bridge;
    char bad[48] = "";
    if (s.counts.bad_regions > 0) std::snprintf(bad, sizeof bad, "  bad regions %" PRIu64, s.counts.bad_regions);
    // Idle leaves out latency, ratio and fill, which describe a stream. Both forms start by
    // returning to the first column and erasing the line, so a shorter text leaves no remains of a
    // longer one.
    if (b.state == qz::jack::BridgeState::idle) {
      std::fprintf(stderr, "\r\033[Kqzjack: %s  xruns %" PRIu64 " (short %" PRIu64 ")%s", state_text(b.state),
                   c.xruns.load(), c.hand_over->underruns.load(), bad);
    } else {
      std::fprintf(stderr,
                   "\r\033[Kqzjack: %s  latency %.2f ms (target %.2f)  ratio %+.1f ppm  fill %zu  xruns %" PRIu64
                   " (short %" PRIu64 ")%s",
                   state_text(b.state), b.latency_s * 1e3, b.target_latency_s * 1e3, b.ratio_ppm, b.fill,
                   c.xruns.load(), c.hand_over->underruns.load(), bad);
    }
    std::fflush(stderr);
    shown = true;
  }
  stop.store(true, std::memory_order_release);
  // The thread uses main's locals by reference, so it must end before any of them goes away. The
  // join also makes the unlocked use of snapshot below correct.
  reader_thread.join();
  if (shown) std::fputc('\n', stderr);

  const bool interrupted = qz::consumer::interrupted();
  // The server's end is tested first because it decides how the client may be closed below; it
  // wins even if a region was truncated or a stop was requested at the same time.
  if (c.server_gone.load()) {
    std::fprintf(stderr, "qzjack: the JACK server \"%s\" went away%s%s\n", server.c_str(),
                 c.gone_reason[0] != '\0' ? ": " : "", c.gone_reason);
    status = kExitServerGone;
  } else if (truncated.load()) {
    std::fprintf(stderr, "qzjack: a bridge region was truncated by another process; stopping\n");
    status = kExitRegionTruncated;
  } else {
    status = kExitStopped;
  }
  print_summary(o, c, snapshot, server, status, interrupted);
  // After the server's end only jack_client_close may still be called, and
  // must be: it ends the library's threads and frees the client.
  if (status != kExitServerGone) jack_deactivate(c.client);
  jack_client_close(c.client);
  qz::consumer::interrupt_handled();
  return status;
}
