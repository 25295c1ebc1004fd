/*
 * Drives plug-in instances from one thread each, feeding them stamped blocks until told to pause
 * or stop. A stop flag shared by all the threads ends their loops, while each tap's own paused
 * flag is answered by its thread through idle. Pausing keeps thread and object alive; freeing is
 * final, since the stop flag is not cleared again.
 */
#include "tests/qzmain/tap_threads.h"

#include <chrono>

#include "host/runner.h"

namespace qz::audio::test {

namespace {
constexpr auto kBlockPeriod = std::chrono::milliseconds(1);
}

TapThreads::TapThreads(int first_id, int count) {
  for (int i = 0; i < count; ++i) {
    auto tap = std::make_unique<Tap>();
    tap->id = first_id + i;
    tap->object = host::create_object("qzmain~");
    // A failed tap stays in the list, so free_all still frees an object whose dsp call failed.
    if (tap->object == nullptr || !host::dsp(tap->object, kSampleRate, kTapBlock)) created_ = false;
    taps_.push_back(std::move(tap));
  }
}

TapThreads::~TapThreads() { free_all(); }

void TapThreads::start() {
  for (auto& tap : taps_) {
    Tap& t = *tap;
    // The reference outlives this loop because each Tap sits on the heap, owned by taps_.
    if (t.object != nullptr && !t.thread.joinable()) t.thread = std::thread([this, &t] { run(t); });
  }
}

void TapThreads::run(Tap& tap) {
  std::vector<double> left(kTapBlock);
  std::vector<double> right(kTapBlock);
  double* ins[2] = {left.data(), right.data()};
  std::uint32_t count = 0;
  while (!stopping_.load()) {
    if (tap.paused.load()) {
      tap.idle.store(true);
      std::this_thread::sleep_for(kBlockPeriod);
      continue;
    }
    tap.idle.store(false);
    for (long k = 0; k < kTapBlock; ++k) {
      left[static_cast<std::size_t>(k)] = tap.id;
      right[static_cast<std::size_t>(k)] = static_cast<double>((count + static_cast<std::uint32_t>(k)) % kStampModulus);
    }
    // Only blocks actually fed advance the count, so a pause leaves no gap in the stamps; 16777152
    // + 64 wraps to 0.
    count = (count + static_cast<std::uint32_t>(kTapBlock)) % kStampModulus;
    host::perform(tap.object, ins, 2, kTapBlock);
    std::this_thread::sleep_for(kBlockPeriod);
  }
}

TapThreads::Tap* TapThreads::find(int id) {
  for (auto& tap : taps_)
    if (tap->id == id) return tap.get();
  return nullptr;
}

void TapThreads::pause(int id) {
  Tap* tap = find(id);
  if (tap == nullptr) return;
  tap->paused.store(true);
  while (tap->thread.joinable() && !tap->idle.load()) std::this_thread::sleep_for(kBlockPeriod);
}

void TapThreads::resume(int id) {
  if (Tap* tap = find(id)) tap->paused.store(false);
}

void TapThreads::pause_all() {
  for (auto& tap : taps_) pause(tap->id);
}

void TapThreads::free_all() {
  stopping_.store(true);
  // Every thread is joined before any object is freed, as run may still be inside perform.
  for (auto& tap : taps_)
    if (tap->thread.joinable()) tap->thread.join();
  for (auto& tap : taps_) {
    if (tap->object != nullptr) host::free_object(tap->object);
    // Lets the destructor call free_all again without a double free.
    tap->object = nullptr;
  }
}

}  // namespace qz::audio::test
