#include "tools/midi_journal.h"

#include <array>
#include <cstdint>
#include <cerrno>
#include <cstring>

#include "platform/output_file.h"
#include "tools/capture.h"

namespace qz::consumer {
namespace {

constexpr char kMagicV1[] = "QZMJRN01";
constexpr char kMagic[] = "QZMJRN02";
constexpr std::size_t kMagicBytes = 8;
constexpr std::size_t kHeadBytesV1 = 16;
constexpr std::size_t kHeadBytes = 24;
constexpr std::size_t kHeadCheckAt = 16;
constexpr std::size_t kRecordBytes = kJournalRecordBytes;
constexpr std::size_t kRecordCheckAt = 12;
constexpr int kMinPort = 1;
constexpr int kMaxPort = 8;
constexpr std::uint8_t kFirstChannelStatus = 0x80;
constexpr std::uint8_t kLastChannelStatus = 0xEF;
constexpr std::uint8_t kDataMask = 0x7F;
// No capture reaches a frame past a year at the highest sample rate it
// takes: such a frame is damage, however well its check holds, and never
// an SMF of that much empty time.
constexpr std::uint64_t kLastPlausibleFrame = 366ull * 24 * 3600 * static_cast<std::uint64_t>(kMaxSampleRate);

// Shifts fix the byte order whatever the machine's own: 48000 (0xBB80) is stored as 80 BB and six
// zero bytes.
void put_le(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_le(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

void put_le32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_le32(const std::uint8_t* in) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// CRC-32 (the polynomial of zlib and PNG, reflected), continued from crc.
std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t n) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // The inversion here undoes the one at the end of an earlier call, so a chained call gives the
  // CRC of both pieces joined; a new run starts from 0.
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

// A record's check covers its number as well as its bytes, so that a record
// lost, doubled or moved breaks the check of the record found in its place.
std::uint32_t record_check(std::uint64_t number, const std::uint8_t* record) {
  std::uint8_t n[8];
  put_le(n, number);
  // The number's eight bytes go first, then the record up to its check field, without copying both
  // into one buffer.
  return crc32(crc32(0, n, sizeof n), record, kRecordCheckAt);
}

// Accepts status 0x80 to 0xEF, which leaves out system messages, and data bytes with the top bit
// clear. For version 1 records this is the only test; events given to append() must meet it too,
// or reading will end at them as damaged.
bool is_channel_message(const SmfEvent& e) {
  return e.port >= kMinPort && e.port <= kMaxPort && e.status >= kFirstChannelStatus &&
         e.status <= kLastChannelStatus && (e.data1 & ~kDataMask) == 0 && (e.data2 & ~kDataMask) == 0;
}

}  // namespace

std::string journal_path_of(const std::string& midi_path) { return midi_path + ".journal"; }

// Keeps the file, so a journal that was not closed with remove set can still be recovered.
MidiJournal::~MidiJournal() { close(false); }

bool MidiJournal::open(const std::string& path, std::int64_t sample_rate, std::string* error, FileCreation creation,
                       bool* name_taken) {
  close(false);
  std::FILE* file = create_file(path, creation, error, name_taken);
  if (file == nullptr) return false;
  // Unbuffered, as the WAV: what append() reports written is in the file.
  std::setvbuf(file, nullptr, _IONBF, 0);
  std::array<std::uint8_t, kHeadBytes> head{};
  std::memcpy(head.data(), kMagic, kMagicBytes);
  put_le(head.data() + kMagicBytes, static_cast<std::uint64_t>(sample_rate));
  put_le32(head.data() + kHeadCheckAt, crc32(0, head.data(), kHeadCheckAt));
  if (std::fwrite(head.data(), 1, head.size(), file) != head.size()) {
    if (error) *error = path + ": " + std::strerror(errno);
    std::fclose(file);
    remove_made_file(path);
    return false;
  }
  file_ = file;
  path_ = path;
  events_ = 0;
  failure_.clear();
  return true;
}

bool MidiJournal::append(const std::vector<SmfEvent>& events, std::string* error) {
  if (events.empty()) return true;
  if (file_ == nullptr) {
    if (error) *error = failure_.empty() ? path_ + ": not open" : failure_;
    return false;
  }
  std::vector<std::uint8_t> bytes(events.size() * kRecordBytes, 0);
  for (std::size_t i = 0; i < events.size(); ++i) {
    std::uint8_t* r = &bytes[i * kRecordBytes];
    put_le(r, events[i].frame);
    r[8] = events[i].port;
    r[9] = events[i].status;
    r[10] = events[i].data1;
    r[11] = events[i].data2;
    put_le32(r + kRecordCheckAt, record_check(events_ + i, r));
  }
  errno = 0;
  const std::size_t written = std::fwrite(bytes.data(), kRecordBytes, events.size(), file_);
  const int saved = errno != 0 ? errno : EIO;
  events_ += written;
  if (written == events.size()) return true;
  // The whole records stay; a partial one is cut off so that nothing can
  // follow it, and the journal takes no more.
  int cut_error = 0;
  platform::resize_open_file(file_, kHeadBytes + events_ * kRecordBytes, &cut_error);
  std::fclose(file_);
  file_ = nullptr;
  failure_ = path_ + ": " + std::strerror(saved) + "; it holds the first " + std::to_string(events_) + " events";
  if (error) *error = failure_;
  return false;
}

void MidiJournal::close(bool remove) {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (remove && !path_.empty()) remove_made_file(path_);
  path_.clear();
}

bool read_journal(const std::string& path, JournalContents& out, std::string* error) {
  out = JournalContents{};
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  // The previous version's head is shorter and its records carry no check;
  // they are read as they always were.
  std::array<std::uint8_t, kHeadBytes> head{};
  const bool has_magic = std::fread(head.data(), 1, kMagicBytes, file) == kMagicBytes;
  const bool v1 = has_magic && std::memcmp(head.data(), kMagicV1, kMagicBytes) == 0;
  const bool v2 = has_magic && std::memcmp(head.data(), kMagic, kMagicBytes) == 0;
  if (!v1 && !v2) {
    std::fclose(file);
    if (error) *error = path + ": not a qzcapture MIDI journal";
    return false;
  }
  out.version = v1 ? 1 : 2;
  out.records_at = v1 ? kHeadBytesV1 : kHeadBytes;
  const std::size_t rest = out.records_at - kMagicBytes;
  // Our magic before a head cut short is a journal of ours whose head was
  // damaged, not a file of another kind.
  const bool whole_head = std::fread(head.data() + kMagicBytes, 1, rest, file) == rest;
  if (!whole_head || (v2 && (get_le32(head.data() + kHeadCheckAt) != crc32(0, head.data(), kHeadCheckAt) ||
                             get_le32(head.data() + kHeadCheckAt + 4) != 0))) {
    // Without a sample rate to trust no event can be placed.
    std::fclose(file);
    out.damaged = true;
    out.damaged_head = true;
    return true;
  }
  out.sample_rate = static_cast<std::int64_t>(get_le(head.data() + kMagicBytes));
  std::array<std::uint8_t, kRecordBytes> r{};
  // A short last record is one the writer was cut off in: it is left out.
  while (std::fread(r.data(), 1, r.size(), file) == r.size()) {
    const SmfEvent e{get_le(r.data()), r[8], r[9], r[10], r[11]};
    const bool checked = v1 || get_le32(r.data() + kRecordCheckAt) == record_check(out.events.size(), r.data());
    if (!checked || !is_channel_message(e) || e.frame > kLastPlausibleFrame) {
      out.damaged = true;
      out.damaged_at = out.events.size();
      break;
    }
    out.events.push_back(e);
  }
  const bool read_error = std::ferror(file) != 0;
  std::fclose(file);
  if (read_error) {
    if (error) *error = path + ": read failed after " + std::to_string(out.events.size()) + " events";
    return false;
  }
  return true;
}

}  // namespace qz::consumer
