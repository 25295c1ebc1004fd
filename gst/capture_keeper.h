// Keeps capture open from a thread of its own, as long as an element runs.
//
// The producer writes audio (and qzmidi posts) only while a consumer keeps
// the deadline moving. An element's streaming thread may be held downstream
// for any time (a stalled pipeline, a full queue); were the deadline moved
// from there, capture would close behind it and the frames of that time
// would never be written at all. Moved from here, they are written, and a
// streaming thread that comes back late finds them, or finds them lost to
// the ring and says so, as a consumer that falls behind must.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <quazelle/reader.h>

namespace qz::gst {

class CaptureKeeper {
 public:
  CaptureKeeper() = default;
  ~CaptureKeeper() { stop(); }
  CaptureKeeper(const CaptureKeeper&) = delete;
  CaptureKeeper& operator=(const CaptureKeeper&) = delete;

  // Opens capture on regions and keeps it open until stop(); false (and
  // why) when the capture handle cannot be made or the deadline written.
  bool start(qzr_regions* regions, std::string* why);
  // Closes capture (if the deadline is still ours) and ends the thread.
  void stop();

 private:
  void run();

  qzr_capture* capture_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

}  // namespace qz::gst
