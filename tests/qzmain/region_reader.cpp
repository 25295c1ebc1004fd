// A reader of the audio region in a process of its own, as the consumer is:
// opens the region by name (it must exist), and prints its header words and
// the frames of the slots asked for, each float as its bits.
//
//   qzmain_region_reader FIRST_SLOT COUNT
//
// Output: one "<field> <value>" line per header word (decimal), then one
// "slot <n> <left bits> <right bits>" line per slot (hexadecimal bits).
// Exit status: 0 done, 2 bad arguments, 3 the region could not be opened.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/audio_region.h"
#include "platform/section.h"

namespace {

std::uint32_t bits_of(const float& sample) {
  const float value = std::atomic_ref<float>(const_cast<float&>(sample)).load(std::memory_order_relaxed);
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qz::audio;
  if (argc != 3) return 2;
  const std::uint64_t first = std::strtoull(argv[1], nullptr, 10);
  const std::uint64_t count = std::strtoull(argv[2], nullptr, 10);
  if (first + count > kRingFrames) return 2;

  qz::platform::Section* section = qz::platform::section_open_existing(kSectionName, kSectionSize);
  void* view = section != nullptr ? qz::platform::section_map(section, kSectionSize) : nullptr;
  if (view == nullptr) {
    qz::platform::section_close(section);
    return 3;
  }
  const auto* region = static_cast<const AudioRegion*>(view);
  const AudioHeader& h = region->header;
  std::printf("magic %" PRIu64 "\n", h.magic.load());
  std::printf("sample_rate %" PRIu64 "\n", h.sample_rate.load());
  std::printf("write_index %" PRIu64 "\n", h.write_index.load());
  std::printf("heartbeat %" PRIu64 "\n", h.heartbeat.load());
  std::printf("capture_deadline %" PRIu64 "\n", h.capture_deadline.load());
  std::printf("owner_token %" PRIu64 "\n", h.owner_token.load());
  std::printf("frame_total %" PRIu64 "\n", h.frame_total.load());
  for (std::uint64_t slot = first; slot < first + count; ++slot) {
    std::printf("slot %" PRIu64 " %08" PRIx32 " %08" PRIx32 "\n", slot, bits_of(region->ring[slot].left),
                bits_of(region->ring[slot].right));
  }
  qz::platform::section_unmap(view, kSectionSize);
  qz::platform::section_close(section);
  return 0;
}
