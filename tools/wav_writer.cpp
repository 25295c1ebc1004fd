/*
 * Streams stereo float frames into a WAV file behind a header of fixed size, which is rebuilt
 * whole on each update. After a successful open(), write() and write_silence() gather frames in
 * pending_; flush_frames() moves them to the file and advances frames_written_, the count from
 * which write_header() derives every size. write_header() leaves the stream just past the last
 * counted frame, so appending can go on. A failed flush closes the file, and a null file_ then
 * makes further writes fail until the next open().
 */
#include "tools/wav_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/output_file.h"

namespace qz::consumer {
namespace {

constexpr std::uint16_t kChannels = 2;
constexpr std::uint16_t kBitsPerSample = 32;
// 2 channels * 32 bits / 8 = 8 bytes, the step for every offset and size below.
constexpr std::uint16_t kFrameBytes = kChannels * kBitsPerSample / 8;
constexpr std::uint16_t kFormatIeeeFloat = 3;
constexpr std::uint32_t kFmtBodyBytes = 18;  // WAVEFORMATEX: a non-PCM format carries cbSize
constexpr std::uint32_t kDs64BodyBytes = 28;  // RIFF size, data size, sample count, table length
// An RF64 file's 32-bit size fields say "see ds64".
constexpr std::uint32_t kSizeInDs64 = 0xFFFFFFFF;
// Frames gathered before they go to the file in one write.
constexpr std::size_t kPendingFrames = 65536;

// flush_frames() hands the frame array to fwrite as raw memory, so padding in the struct would
// shift the samples against the layout the header states.
static_assert(sizeof(audio::AudioFrame) == kFrameBytes, "a frame is interleaved left, right");
static_assert(std::endian::native == std::endian::little, "frames are written as they lie in memory");

using Header = std::array<std::uint8_t, WavWriter::kDataOffset>;

// Fills the header front to back with a running cursor. Nothing checks the bounds, so the fields
// put must add up to no more than kDataOffset.
class HeaderBytes {
 public:
  explicit HeaderBytes(Header& bytes) : bytes_(bytes) {}
  // The array of five is four characters and the terminator, which is not copied.
  void tag(const char (&four)[5]) {
    std::memcpy(&bytes_[at_], four, 4);
    at_ += 4;
  }
  void u16(std::uint32_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  // text in a fixed field of n bytes, cut to fit, NUL-padded.
  void text(const std::string& value, std::size_t n) {
    // A value that fills the field leaves no NUL after it: 40 bytes into a field of 32 keeps the
    // first 32.
    const std::size_t kept = std::min(value.size(), n);
    std::memcpy(&bytes_[at_], value.data(), kept);
    std::fill_n(&bytes_[at_ + kept], n - kept, 0);
    at_ += n;
  }
  void zeros(std::size_t n) {
    std::fill_n(&bytes_[at_], n, 0);
    at_ += n;
  }
  std::size_t size() const { return at_; }

 private:
  // Lowest byte first whatever the host: 0x0102 in two bytes goes out as 02 01. Bits above the
  // given width are dropped.
  void put(std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) bytes_[at_++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  Header& bytes_;
  std::size_t at_ = 0;
};

bool seek_to(std::FILE* file, std::uint64_t offset) {
#if defined(_WIN32)
  // long has 32 bits on Windows, so plain fseek could not reach past 2 GiB.
  return _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0;
#else
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// rate must not be zero; open() sees to that before file_ is set, and fail() calls this only while
// file_ is set. 144000 frames at 48000 give "3.000 s".
std::string seconds_text(std::uint64_t frames, std::int64_t rate) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(frames) / static_cast<double>(rate));
  return text;
}

std::string two_digits(int v) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", v);
  return text;
}

}  // namespace

WavOrigin wav_origin_at(std::int64_t unix_seconds, std::int64_t nanoseconds, std::int64_t sample_rate) {
  const auto seconds = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  WavOrigin origin;
  origin.year = local.tm_year + 1900;
  origin.month = local.tm_mon + 1;
  origin.day = local.tm_mday;
  origin.hour = local.tm_hour;
  origin.minute = local.tm_min;
  origin.second = local.tm_sec;
  // Counted from the local midnight, as editors read it; the fraction of the
  // second is kept to the sample.
  const auto since_midnight = static_cast<std::int64_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
  // At 01:00:00.5 and 48000 Hz this gives 3600 * 48000 + 24000 = 172824000. Multiplying the
  // nanoseconds by the rate before dividing keeps the fraction; the product stays within 64 bits
  // for any rate open() accepts.
  const auto rate = static_cast<std::uint64_t>(sample_rate);
  origin.time_reference = static_cast<std::uint64_t>(since_midnight) * rate +
                          static_cast<std::uint64_t>(nanoseconds) * rate / 1'000'000'000u;
  return origin;
}

WavWriter::WavWriter(std::uint64_t max_riff_size) : max_riff_size_(max_riff_size) {}

// An error here has nowhere to go; a caller that needs to know whether the last frames arrived
// calls close() itself.
WavWriter::~WavWriter() { close(nullptr); }

bool WavWriter::fail(const std::string& what, int error_number, std::string* error) {
  if (error) {
    *error = path_ + ": " + what + ": " + std::strerror(error_number);
    // The count is added only while the file is open, so callers wanting it in the message must
    // call this before they clear file_.
    if (file_ != nullptr) {
      *error += "; the file holds the first " + std::to_string(frames_written_) + " frames (" +
                seconds_text(frames_written_, sample_rate_) + ")";
    }
  }
  return false;
}

bool WavWriter::open(const std::string& path, std::int64_t sample_rate, std::string* error, FileCreation creation,
                     bool* name_taken) {
  if (name_taken != nullptr) *name_taken = false;
  // A file still open is finished first, under its own path and rate, even if the new rate is then
  // refused.
  close(nullptr);
  path_ = path;
  if (sample_rate < 1 || sample_rate > kMaxSampleRate) {
    if (error) *error = path + ": a WAV file cannot carry a sample rate of " + std::to_string(sample_rate) + " Hz";
    return false;
  }
  std::FILE* file = create_file(path, creation, error, name_taken);
  if (file == nullptr) return false;
  // Unbuffered: every write reaches the file or fails at once, so the count
  // of frames in the file is always known (and a header update is real).
  std::setvbuf(file, nullptr, _IONBF, 0);
  file_ = file;
  sample_rate_ = sample_rate;
  frames_ = 0;
  frames_written_ = 0;
  // write_header() only ever turns this on, so a new file has to start with it off. origin_ is not
  // reset: one set before open() goes into the first header.
  rf64_ = false;
  pending_.clear();
  pending_.reserve(kPendingFrames);
  if (!write_header(error)) {
    std::fclose(file_);
    file_ = nullptr;
    return false;
  }
  return true;
}

bool WavWriter::write(std::span<const audio::AudioFrame> frames, std::string* error) {
  if (file_ == nullptr) return fail("not open", EBADF, error);
  while (!frames.empty()) {
    // A full batch is flushed before the next round, so there is always room here and each round
    // takes at least one frame.
    const std::size_t n = std::min(frames.size(), kPendingFrames - pending_.size());
    pending_.insert(pending_.end(), frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(n));
    frames_ += n;
    frames = frames.subspan(n);
    if (pending_.size() == kPendingFrames && !flush_frames(error)) return false;
  }
  return true;
}

bool WavWriter::write_silence(std::uint64_t frames, std::string* error) {
  static const std::vector<audio::AudioFrame> zeros(kPendingFrames, audio::AudioFrame{0.0f, 0.0f});
  while (frames > 0) {
    // 100000 frames go out as 65536 and then 34464 from the one shared block.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, zeros.size()));
    if (!write(std::span(zeros).first(n), error)) return false;
    frames -= n;
  }
  return true;
}

bool WavWriter::flush_frames(std::string* error) {
  if (pending_.empty()) return true;
  errno = 0;
  const std::size_t written = std::fwrite(pending_.data(), sizeof(audio::AudioFrame), pending_.size(), file_);
  // A short write may leave errno untouched; it was cleared above so that no stale code is
  // reported, and EIO stands in.
  const int saved = errno != 0 ? errno : EIO;
  frames_written_ += written;
  if (written == pending_.size()) {
    pending_.clear();
    return true;
  }
  // What reached the file stays: the header is brought up to the whole
  // frames, the partial one after them is cut off, and the file is closed.
  pending_.clear();
  frames_ = frames_written_;
  // Reported while file_ is still set and frames_written_ is current, so the message carries the
  // count. The header rewrite below gets its own string so as not to overwrite this error.
  fail("write failed", saved, error);
  std::string ignored;
  write_header(&ignored);
  int cut_error = 0;
  platform::resize_open_file(file_, kDataOffset + frames_written_ * kFrameBytes, &cut_error);
  std::fclose(file_);
  file_ = nullptr;
  return false;
}

bool WavWriter::write_header(std::string* error) {
  const std::uint64_t data_bytes = frames_written_ * kFrameBytes;
  // The RIFF size leaves out the first 8 bytes, the tag and the size itself. With the default
  // limit, 536870824 frames still fit plain WAV and one more makes 4294967296, which switches to
  // RF64.
  const std::uint64_t riff_size = kDataOffset - 8 + data_bytes;
  rf64_ = rf64_ || riff_size > max_riff_size_;

  Header bytes;
  HeaderBytes h(bytes);
  h.tag(rf64_ ? "RF64" : "RIFF");
  h.u32(rf64_ ? kSizeInDs64 : static_cast<std::uint32_t>(riff_size));
  h.tag("WAVE");
  // Reserved as JUNK so that the switch to RF64 rewrites bytes in place.
  h.tag(rf64_ ? "ds64" : "JUNK");
  h.u32(kDs64BodyBytes);
  if (rf64_) {
    h.u64(riff_size);
    h.u64(data_bytes);
    h.u64(frames_written_);
    h.u32(0);  // no table of other chunk sizes
  } else {
    h.zeros(kDs64BodyBytes);
  }
  // The fields below add up to kBextBodyBytes: 256 + 32 + 32 + 18 + 8 + 2 + 64 + 10 + 180 = 602. A
  // changed width would move every later chunk and the start of the data.
  h.tag("bext");
  h.u32(kBextBodyBytes);
  h.text(origin_.description, 256);
  h.text(origin_.originator, 32);
  h.text("", 32);  // OriginatorReference
  const WavOrigin& o = origin_;
  if (o.year > 0) {
    h.text(std::to_string(o.year) + "-" + two_digits(o.month) + "-" + two_digits(o.day), 10);
    h.text(two_digits(o.hour) + ":" + two_digits(o.minute) + ":" + two_digits(o.second), 8);
  } else {
    h.zeros(18);  // not known yet
  }
  h.u32(static_cast<std::uint32_t>(o.time_reference));
  h.u32(static_cast<std::uint32_t>(o.time_reference >> 32));
  h.u16(2);        // bext version
  h.zeros(64);     // no UMID
  h.zeros(10);     // no loudness figures
  h.zeros(180);    // reserved
  h.tag("fmt ");
  h.u32(kFmtBodyBytes);
  h.u16(kFormatIeeeFloat);
  h.u16(kChannels);
  h.u32(static_cast<std::uint32_t>(sample_rate_));
  // Bytes per second; kMaxSampleRate keeps this product within 32 bits.
  h.u32(static_cast<std::uint32_t>(sample_rate_) * kFrameBytes);
  h.u16(kFrameBytes);
  h.u16(kBitsPerSample);
  h.u16(0);  // no extension
  h.tag("fact");
  h.u32(4);
  h.u32(rf64_ ? kSizeInDs64 : static_cast<std::uint32_t>(frames_written_));
  h.tag("data");
  h.u32(rf64_ ? kSizeInDs64 : static_cast<std::uint32_t>(data_bytes));

  const std::uint64_t end = kDataOffset + data_bytes;
  if (!seek_to(file_, 0)) return fail("cannot seek", errno, error);
  if (std::fwrite(bytes.data(), 1, h.size(), file_) != h.size()) return fail("cannot write the header", errno, error);
  // Back to the end of the frames, or the next flush would overwrite the start of the file.
  if (!seek_to(file_, end)) return fail("cannot seek", errno, error);
  return true;
}

bool WavWriter::update_header(std::string* error) {
  if (file_ == nullptr) return fail("not open", EBADF, error);
  // The flush comes first so that the sizes never cover frames still in memory; if it fails, the
  // file is closed and the header step must be skipped.
  return flush_frames(error) && write_header(error);
}

bool WavWriter::close(std::string* error) {
  // Nothing open counts as success, which lets open() and the destructor call this freely.
  if (file_ == nullptr) return true;
  const bool updated = update_header(error);
  if (file_ == nullptr) return false;  // a failed write has closed it already
  const bool closed = std::fclose(file_) == 0;
  const int saved = errno;
  file_ = nullptr;
  // If the update failed too, its error is kept rather than replaced by this one.
  if (updated && !closed) return fail("cannot close", saved, error);
  return updated && closed;
}

}  // namespace qz::consumer
