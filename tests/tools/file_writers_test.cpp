// The file writers on a real disk. The WAV writer against two readers that
// share no code with it, libsndfile and sox; the RF64 switch is tried with a
// RIFF size limit lowered to a few kilobytes, which moves the same boundary
// as the real 4 GiB one. And what a full disk leaves of the WAV and of the
// MIDI journal: a file size limit stands in for it (a write past the limit
// fails with EFBIG once SIGXFSZ, which would end the process, is ignored).
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/midi_journal.h"
#include "tools/smf_writer.h"
#include "tools/wav_writer.h"

namespace qz::consumer {
namespace {

struct ReadBack {
  bool ok = false;
  sf_count_t frames = 0;
  int sample_rate = 0;
  int channels = 0;
  int major_format = 0;
  int subtype = 0;
  std::vector<float> samples;
};

ReadBack read_with_libsndfile(const std::string& path) {
  ReadBack r;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return r;
  r.frames = info.frames;
  r.sample_rate = info.samplerate;
  r.channels = info.channels;
  r.major_format = info.format & SF_FORMAT_TYPEMASK;
  r.subtype = info.format & SF_FORMAT_SUBMASK;
  r.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  r.ok = sf_readf_float(file, r.samples.data(), info.frames) == info.frames;
  sf_close(file);
  return r;
}

std::string run(const std::string& command) {
  std::string out;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// sox's reading of the file: its sample count and the samples as raw floats.
struct SoxView {
  std::string samples_per_channel;
  std::vector<float> samples;
};

SoxView read_with_sox(const std::string& path) {
  SoxView v;
  v.samples_per_channel = run("sox --i -s '" + path + "' 2>&1");
  const std::string raw = run("sox -V1 '" + path + "' -t f32 -");
  v.samples.resize(raw.size() / sizeof(float));
  if (!v.samples.empty()) std::memcpy(v.samples.data(), raw.data(), v.samples.size() * sizeof(float));
  return v;
}

// Distinct frames within [-1, 1) that sox's 32-bit integer samples carry
// exactly (sox clips anything outside).
std::vector<audio::AudioFrame> ramp(std::size_t n) {
  std::vector<audio::AudioFrame> frames(n);
  for (std::size_t i = 0; i < n; ++i) {
    frames[i] = {static_cast<float>(i % 4096) / 4096.0f - 0.5f, -static_cast<float>(i / 4096 % 64) / 64.0f};
  }
  return frames;
}

std::vector<float> interleaved(const std::vector<audio::AudioFrame>& frames) {
  std::vector<float> out;
  for (const auto& f : frames) out.insert(out.end(), {f.left, f.right});
  return out;
}

// Files written while it lives may not grow past `bytes`.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &old_limit_);
    rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    applied_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() { lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool applied() const { return applied_; }
  void lift() {
    if (!applied_) return;
    setrlimit(RLIMIT_FSIZE, &old_limit_);
    std::signal(SIGXFSZ, old_handler_);
    applied_ = false;
  }

 private:
  void (*old_handler_)(int);
  rlimit old_limit_{};
  bool applied_ = false;
};

class FileWritersTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qz-file-writers-test-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

// Data bytes at which the RIFF size (file size less 8) reaches a limit.
constexpr std::uint64_t riff_size_of(std::uint64_t frames) { return WavWriter::kDataOffset - 8 + frames * 8; }

TEST_F(FileWritersTest, BothReadersReadBackEveryFrameOnEitherSideOfTheRf64Switch) {
  constexpr std::uint64_t kLimit = riff_size_of(1000);  // exactly 1000 frames still fit
  struct Case {
    const char* name;
    std::uint64_t max_riff_size;
    std::size_t frames;
    std::int64_t rate;
    bool rf64;
  };
  const Case cases[] = {
      {"no frames", WavWriter::kMaxRiffSize, 0, 48000, false},
      {"a second at 44.1 kHz", WavWriter::kMaxRiffSize, 44100, 44100, false},
      {"a file that ends at the limit stays plain", kLimit, 1000, 48000, false},
      {"one frame past the limit is RF64", kLimit, 1001, 48000, true},
      {"far past the limit", kLimit, 70000, 96000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("c.wav");
    const auto frames = ramp(c.frames);
    WavWriter wav(c.max_riff_size);
    std::string error;
    ASSERT_TRUE(wav.open(file, c.rate, &error, FileCreation::kReplace)) << error;
    // In uneven pieces, with silence between, as a capture writes.
    const std::size_t half = c.frames / 2;
    ASSERT_TRUE(wav.write(std::span(frames).first(half), &error)) << error;
    ASSERT_TRUE(wav.update_header(&error)) << error;
    ASSERT_TRUE(wav.write(std::span(frames).subspan(half), &error)) << error;
    ASSERT_TRUE(wav.close(&error)) << error;
    EXPECT_EQ(wav.is_rf64(), c.rf64);
    EXPECT_EQ(std::filesystem::file_size(file), WavWriter::kDataOffset + 8 * c.frames);

    const ReadBack r = read_with_libsndfile(file);
    ASSERT_TRUE(r.ok) << sf_strerror(nullptr);
    EXPECT_EQ(r.major_format, c.rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV);
    EXPECT_EQ(r.subtype, SF_FORMAT_FLOAT);
    EXPECT_EQ(r.channels, 2);
    EXPECT_EQ(r.sample_rate, c.rate);
    EXPECT_EQ(r.frames, static_cast<sf_count_t>(c.frames));
    EXPECT_EQ(r.samples, interleaved(frames));

    const SoxView sox = read_with_sox(file);
    EXPECT_EQ(sox.samples_per_channel, std::to_string(c.frames) + "\n");
    EXPECT_EQ(sox.samples, interleaved(frames));
  }
}

TEST_F(FileWritersTest, AFileCopiedMidWayHoldsWhatTheLastHeaderUpdateCovers) {
  // A copy taken while the writer is open is what a killed process leaves.
  const std::string file = path("c.wav");
  const std::string copy = path("killed.wav");
  for (const std::uint64_t limit : {WavWriter::kMaxRiffSize, riff_size_of(500)}) {
    SCOPED_TRACE(limit);
    WavWriter wav(limit);
    std::string error;
    ASSERT_TRUE(wav.open(file, 48000, &error, FileCreation::kReplace)) << error;
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(read_with_libsndfile(copy).frames, 0) << "a fresh file is a valid empty one";

    const auto frames = ramp(3000);
    ASSERT_TRUE(wav.write(std::span(frames).first(1200), &error));
    ASSERT_TRUE(wav.update_header(&error)) << error;
    ASSERT_TRUE(wav.write(std::span(frames).subspan(1200), &error));  // held, not yet in the header
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
    const ReadBack r = read_with_libsndfile(copy);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.frames, 1200);
    EXPECT_EQ(r.samples, interleaved(std::vector(frames.begin(), frames.begin() + 1200)));
    EXPECT_EQ(r.major_format, limit == WavWriter::kMaxRiffSize ? SF_FORMAT_WAV : SF_FORMAT_RF64);
    ASSERT_TRUE(wav.close(&error)) << error;
    EXPECT_EQ(read_with_libsndfile(file).frames, 3000);
  }
}

TEST_F(FileWritersTest, AFailingWriteKeepsTheWholeFramesThatReachedTheFileAndSaysHowMany) {
  constexpr std::uint64_t kFits = 100000;
  FileSizeLimit limit(WavWriter::kDataOffset + 8 * kFits + 5);  // room for part of one frame more
  ASSERT_TRUE(limit.applied());

  const std::string file = path("c.wav");
  const auto frames = ramp(250000);
  WavWriter wav;
  std::string error;
  const bool opened = wav.open(file, 48000, &error);
  const bool written = opened && wav.write(frames, &error) && wav.close(&error);
  limit.lift();

  ASSERT_TRUE(opened) << error;
  EXPECT_FALSE(written);
  EXPECT_NE(error.find(file + ": write failed: File too large; the file holds the first 100000 frames (2.083 s)"),
            std::string::npos)
      << error;
  EXPECT_EQ(wav.frames(), kFits);
  EXPECT_EQ(std::filesystem::file_size(file), WavWriter::kDataOffset + 8 * kFits) << "the partial frame is cut off";
  const ReadBack r = read_with_libsndfile(file);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.frames, static_cast<sf_count_t>(kFits));
  EXPECT_EQ(r.samples, interleaved(std::vector(frames.begin(), frames.begin() + kFits)));
  std::string later;
  EXPECT_FALSE(wav.write(frames, &later)) << "the file stays closed";
}

TEST_F(FileWritersTest, AFullDiskStopsTheMidiJournalAtItsLastWholeRecord) {
  constexpr std::size_t kHeadBytes = 24;
  constexpr std::size_t kRecordBytes = 16;
  const std::string file = path("c.mid.journal");
  const std::vector<SmfEvent> events(100, SmfEvent{480, 2, 0x90, 60, 100});
  MidiJournal journal;
  std::string error;
  ASSERT_TRUE(journal.open(file, 48000, &error)) << error;
  ASSERT_TRUE(journal.append(std::vector(events.begin(), events.begin() + 10), &error)) << error;
  {
    FileSizeLimit limit(kHeadBytes + 25 * kRecordBytes + 7);
    ASSERT_TRUE(limit.applied());
    EXPECT_FALSE(journal.append(events, &error));
  }
  EXPECT_EQ(error, file + ": File too large; it holds the first 25 events");
  EXPECT_EQ(std::filesystem::file_size(file), kHeadBytes + 25 * kRecordBytes) << "the partial record is cut off";
  std::string later;
  EXPECT_FALSE(journal.append(events, &later)) << "nothing may follow a gap";
  EXPECT_EQ(later, error);
  JournalContents read;
  ASSERT_TRUE(read_journal(file, read, &error)) << error;
  EXPECT_EQ(read.events.size(), 25u);
  EXPECT_FALSE(read.damaged);
}

// The bext chunk as libsndfile reads it from the file as it stands.
SF_BROADCAST_INFO bext_of(const std::string& file) {
  SF_INFO info{};
  SF_BROADCAST_INFO bext{};
  SNDFILE* sf = sf_open(file.c_str(), SFM_READ, &info);
  EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
  if (sf == nullptr) return bext;
  EXPECT_EQ(sf_command(sf, SFC_GET_BROADCAST_INFO, &bext, sizeof bext), SF_TRUE);
  sf_close(sf);
  return bext;
}

// The capture's place in time, as another reader of Broadcast Wave files
// sees it: libsndfile's bext, set before the first header and changed later
// (the first frame's time is known only once it came), in a plain file and
// past the RF64 switch. Until then the date and time are all zero bytes,
// which readers take for "not known".
TEST_F(FileWritersTest, TheBextChunkCarriesTheStartAsDateTimeAndSamplesSinceMidnight) {
  for (const std::uint64_t max_riff : {WavWriter::kMaxRiffSize, riff_size_of(100)}) {
    const std::string file = path("bext.wav");
    WavWriter writer(max_riff);
    std::string error;
    ASSERT_TRUE(writer.open(file, 48000, &error, FileCreation::kReplace)) << error;
    WavOrigin origin;
    origin.description = "first take";
    origin.originator = std::string(40, 'o');  // longer than its field
    writer.set_origin(origin);
    ASSERT_TRUE(writer.update_header(&error)) << error;
    const SF_BROADCAST_INFO before = bext_of(file);
    EXPECT_EQ(std::string(before.description, strnlen(before.description, sizeof before.description)), "first take");
    EXPECT_EQ(std::string(before.origination_date, 10), std::string(10, '\0'));
    EXPECT_EQ(std::string(before.origination_time, 8), std::string(8, '\0'));
    EXPECT_EQ(before.time_reference_low, 0u);
    origin.year = 2026;
    origin.month = 12;
    origin.day = 5;
    origin.hour = 23;
    origin.minute = 59;
    origin.second = 58;
    origin.time_reference = 0x1'2345'6789;  // past 32 bits
    writer.set_origin(origin);
    const std::vector<audio::AudioFrame> frames(300, audio::AudioFrame{0.25f, -0.5f});
    ASSERT_TRUE(writer.write(frames, &error)) << error;
    ASSERT_TRUE(writer.close(&error)) << error;
    EXPECT_EQ(writer.is_rf64(), max_riff != WavWriter::kMaxRiffSize);

    const SF_BROADCAST_INFO bext = bext_of(file);
    EXPECT_EQ(read_with_libsndfile(file).frames, 300);
    EXPECT_EQ(std::string(bext.description, strnlen(bext.description, sizeof bext.description)), "first take");
    EXPECT_EQ(std::string(bext.originator, strnlen(bext.originator, sizeof bext.originator)), std::string(32, 'o'));
    EXPECT_EQ(std::string(bext.origination_date, 10), "2026-12-05");
    EXPECT_EQ(std::string(bext.origination_time, 8), "23:59:58");
    EXPECT_EQ(bext.time_reference_low, 0x23456789u);
    EXPECT_EQ(bext.time_reference_high, 1u);
    EXPECT_EQ(bext.version, 2);
    EXPECT_EQ(read_with_libsndfile(file).samples[1], -0.5f);
  }
}

// The origin of a first frame at a wall-clock time: the local date and time,
// and the samples since that local midnight, the fraction of a second kept.
TEST(WavOrigin, CountsSamplesFromTheLocalMidnight) {
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  setenv("TZ", "UTC+2", 1);  // two hours behind UTC
  tzset();
  // 2026-12-25 01:30:15.5 UTC is 2026-12-24 23:30:15.5 two hours behind.
  const WavOrigin o = wav_origin_at(1798162215, 500'000'000, 48000);
  if (saved) setenv("TZ", saved_tz.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_EQ(o.year, 2026);
  EXPECT_EQ(o.month, 12);
  EXPECT_EQ(o.day, 24);
  EXPECT_EQ(o.hour, 23);
  EXPECT_EQ(o.minute, 30);
  EXPECT_EQ(o.second, 15);
  EXPECT_EQ(o.time_reference, (23u * 3600 + 30 * 60 + 15) * 48000u + 24000u);
}

TEST_F(FileWritersTest, RefusesWhatTheFileCannotHold) {
  struct Case {
    std::string file;
    std::int64_t rate;
    const char* error;
  };
  const Case cases[] = {
      {path("c.wav"), 0, "a WAV file cannot carry a sample rate of 0 Hz"},
      {path("c.wav"), WavWriter::kMaxSampleRate + 1, "a WAV file cannot carry a sample rate of 536870912 Hz"},
      {path("no-such-dir/c.wav"), 48000, "no-such-dir/c.wav: cannot create: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    WavWriter wav;
    std::string error;
    EXPECT_FALSE(wav.open(c.file, c.rate, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(c.file));
  }
}

// mido, a reader that shares nothing with ours, finds every channel message
// of a file with gaps past four delta bytes at its exact tick.
TEST_F(FileWritersTest, MidoReadsEveryEventAfterAGapPastFourDeltaBytesAtItsTick) {
  const std::string file = path("gaps.mid");
  const std::uint64_t first_gap = (1ull << 28) + 5;
  const std::uint64_t second_gap = 1ull << 40;
  const std::vector<SmfEvent> events = {{3, 1, 0x90, 60, 100},
                                        {3 + first_gap, 1, 0x80, 60, 0},
                                        {3 + first_gap + second_gap, 1, 0xD3, 5, 0},
                                        {5, 2, 0xC5, 7, 0}};
  std::string error;
  ASSERT_TRUE(write_smf(file, events, 48000, &error)) << error;
  const std::string script =
      "import mido, sys\n"
      "f = mido.MidiFile(sys.argv[1])\n"
      "for n, track in enumerate(f.tracks):\n"
      "    tick = 0\n"
      "    for m in track:\n"
      "        tick += m.time\n"
      "        if not m.is_meta: print(n, tick, m.bytes())\n";
  const std::string got = run("/usr/bin/python3 -c '" + script + "' '" + file + "' 2>&1");
  const std::string want = "1 3 [144, 60, 100]\n1 " + std::to_string(3 + first_gap) + " [128, 60, 0]\n1 " +
                           std::to_string(3 + first_gap + second_gap) + " [211, 5]\n2 5 [197, 7]\n";
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qz::consumer
