#include "gst/capture_keeper.h"

#include <chrono>

#include "gst/quazelle_debug.h"

namespace qz::gst {
namespace {

// keep_open writes the deadline itself only every 250 ms; asking it more
// often than that costs one tick read, and keeps the accepted owner for
// MIDI following a change of owner within this interval.
constexpr auto kKeepOpenEvery = std::chrono::milliseconds(20);

}  // namespace

bool CaptureKeeper::start(qzr_regions* regions, std::string* why) {
  stop();
  qzr_status status = qzr_capture_create(regions, &capture_);
  if (status == QZR_OK) status = qzr_capture_keep_open(capture_, qzr_tick_ms(), nullptr);
  if (status != QZR_OK) {
    *why = qzr_status_message(status);
    qzr_capture_destroy(capture_);
    capture_ = nullptr;
    return false;
  }
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void CaptureKeeper::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const qzr_status status = qzr_capture_keep_open(capture_, qzr_tick_ms(), nullptr);
    if (status != QZR_OK) GST_WARNING("cannot keep capture open: %s", qzr_status_message(status));
    wake_.wait_for(lock, kKeepOpenEvery, [this] { return stopping_; });
  }
}

void CaptureKeeper::stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Destroying closes capture, if the deadline is still the one written here.
  qzr_capture_destroy(capture_);
  capture_ = nullptr;
}

}  // namespace qz::gst
