// A scripted stand-in for the platform's device enumeration and camera
// control: each case says what every call gives, and the fake logs every call
// and every release in order, so that tests can check what was called, with
// which values, and in which order references were released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qzcam/camera.h"
#include "qzcam/qzcam.h"
#include "qzcam/report.h"

namespace qz::cam::test {

inline constexpr Result kFailure = static_cast<Result>(0x80004005);  // E_FAIL

struct FakeAxis {
  Result range_result = kResultOk;
  AxisRange range{-100, 100, 1, 0, kCameraControlFlagsAuto | kCameraControlFlagsManual};
  Result get_result = kResultOk;
  AxisSetting setting{0, kCameraControlFlagsManual};
  Result set_result = kResultOk;
  // The Get after a Set: fails with this, or else gives what was set (or
  // `readback` when given: the camera may not land where it was asked).
  Result readback_result = kResultOk;
  std::optional<AxisSetting> readback;
};

FriendlyName string_name(const std::wstring& text);

struct FakeDevice {
  Result bind_to_storage_result = kResultOk;
  FriendlyName name = string_name(kCameraName);
  Result bind_to_object_result = kResultOk;
  Result query_camera_control_result = kResultOk;
  std::map<std::int32_t, FakeAxis> axes;  // by property; a missing one fails GetRange
};

// A device named as the camera, with the three axes of the table controllable.
FakeDevice controllable_camera();

struct FakeScript {
  Result initialize_result = kResultOk;
  Result create_device_enumerator_result = kResultOk;
  Result create_video_input_enumerator_result = kResultOk;
  // Whether a successful CreateClassEnumerator hands out an enumerator. The
  // platform gives none with S_FALSE for an empty category; a driver may give
  // one with another success code, which the command must still refuse.
  bool class_enumerator_handed_out = true;
  std::vector<FakeDevice> devices;
  Result end_of_list_result = kResultFalse;  // what Next gives after the last device
};

class FakeCameraSystem final : public CameraSystem {
 public:
  explicit FakeCameraSystem(FakeScript script) : script_(std::move(script)) {}

  Result initialize() override;
  void uninitialize() override;
  Result create_device_enumerator(std::unique_ptr<DeviceEnumerator>& enumerator) override;

  const FakeScript& script() const { return script_; }
  FakeScript& script() { return script_; }
  void log(std::string entry) { calls_.push_back(std::move(entry)); }
  // Every call and release, in order ("Next", "release moniker 0", ...).
  const std::vector<std::string>& calls() const { return calls_; }
  // Only the entries that start with `prefix`.
  std::vector<std::string> calls_starting(const std::string& prefix) const;

  // References held right now, and at the moment the apartment was left.
  int live_references = 0;
  std::optional<int> live_at_uninitialize;

 private:
  FakeScript script_;
  std::vector<std::string> calls_;
};

// Collects the report lines.
class CollectingSink final : public ReportSink {
 public:
  void write_line(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

}  // namespace qz::cam::test
