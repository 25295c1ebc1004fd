// Instances of the qzmain~ plug-in, loaded into the stand-in host, each run
// by a thread of its own the way an audio thread runs it: one block of
// kTapBlock frames about every millisecond. Every instance stamps the frames
// it feeds: left is its id, right its running frame count modulo
// kStampModulus (both exact in float), so that a reader of the ring can tell
// who wrote a frame and whether one writer's frames follow each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace qz::audio::test {

inline constexpr long kTapBlock = 64;
inline constexpr std::uint32_t kStampModulus = 1u << 24;
inline constexpr double kSampleRate = 48000.0;

class TapThreads {
 public:
  // Creates `count` instances with ids first_id, first_id + 1, ... and
  // builds their signal chains; the plug-in must be loaded.
  TapThreads(int first_id, int count);
  ~TapThreads();  // stops the threads, frees the instances
  TapThreads(const TapThreads&) = delete;
  TapThreads& operator=(const TapThreads&) = delete;

  bool created() const { return created_; }
  void start();
  // Stops giving instance `id` blocks, and returns once its last block is
  // done; the instance stays alive. resume() gives it blocks again.
  void pause(int id);
  void resume(int id);
  void pause_all();
  // Stops and joins the threads, then frees every instance, in id order.
  void free_all();

 private:
  struct Tap {
    void* object = nullptr;
    int id = 0;
    std::atomic<bool> paused{false};
    std::atomic<bool> idle{false};
    std::thread thread;
  };
  void run(Tap& tap);
  Tap* find(int id);

  std::vector<std::unique_ptr<Tap>> taps_;
  std::atomic<bool> stopping_{false};
  bool created_ = true;
};

}  // namespace qz::audio::test
