#include "qzcam/camera_command.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qz::cam {

namespace {

bool names_the_camera(const FriendlyName& name) {
  return !failed(name.result) && name.is_string && !name.is_null && name.text == kCameraName;
}

// The one device bearing the camera's name, or the status that ends the
// search. Each moniker under test and its property bag are released before
// the next moniker is fetched (they go out of scope at the end of the pass);
// the chosen device survives the enumeration through a reference of its own.
Status find_camera(MonikerEnumerator& monikers, std::unique_ptr<Moniker>& chosen) {
  for (;;) {
    std::unique_ptr<Moniker> moniker;
    // Anything but S_OK ends the list: its end (S_FALSE) or an error alike.
    if (monikers.next(moniker) != kResultOk) break;
    std::unique_ptr<PropertyBag> bag;
    if (failed(moniker->bind_to_storage(bag))) continue;
    if (!names_the_camera(bag->read_friendly_name())) continue;
    if (chosen) return kStatusCameraAmbiguous;
    chosen = moniker->add_ref();
  }
  return chosen ? kStatusOk : kStatusCameraNotFound;
}

// The axis can be reported: its range is usable, it can be set by hand and
// its current setting can be read. The current flags play no part: an axis
// under automatic control right now is still reported.
bool query_axis(CameraControl& control, std::int32_t property, AxisRange& range, AxisSetting& setting) {
  if (failed(control.get_range(property, range))) return false;
  if (range.step <= 0 || range.minimum >= range.maximum) return false;
  if ((range.capability_flags & kCameraControlFlagsManual) == 0) return false;
  return !failed(control.get(property, setting));
}

// v lies in the range and on its step grid. The difference from the minimum is
// taken in 64 bits: across a wide range it exceeds 32 bits.
bool on_grid(std::int32_t value, const AxisRange& range) {
  if (value < range.minimum || value > range.maximum) return false;
  const std::int64_t offset = std::int64_t{value} - std::int64_t{range.minimum};
  return offset % range.step == 0;
}

Status control_axes(CameraControl& control, const Request& request, ReportSink& report) {
  bool done = request.target == kNoTarget;
  for (std::size_t index = 0; index < kAxes.size(); ++index) {
    const Axis& axis = kAxes[index];
    AxisRange range;
    AxisSetting setting;
    // A failing query is no failure of the command: the axis is left out.
    if (!query_axis(control, axis.property, range, setting)) continue;
    if (static_cast<int>(index) == request.target) {
      if (!on_grid(request.value, range)) return kStatusValueRejected;
      // Set even when the value is already current: the flags become manual.
      if (failed(control.set(axis.property, request.value, kCameraControlFlagsManual))) {
        return kStatusSetFailed;
      }
      done = true;
      // Reported as the camera gives it back, not compared with the request.
      if (failed(control.get(axis.property, setting))) return kStatusReadBackFailed;
    }
    report.write_line(format_report_line(axis, range, setting));
  }
  return done ? kStatusOk : kStatusAxisNotControllable;
}

}  // namespace

Status run_camera_command(CameraSystem& system, const Request& request, ReportSink& report) {
  // Declared in the order of acquisition, so that leaving by any return
  // releases in the reverse order.
  std::unique_ptr<DeviceEnumerator> devices;
  if (failed(system.create_device_enumerator(devices))) return kStatusComFailed;
  std::unique_ptr<MonikerEnumerator> monikers;
  // S_FALSE, an empty category, counts as failure here.
  if (devices->create_video_input_enumerator(monikers) != kResultOk) return kStatusNoVideoDevices;
  std::unique_ptr<Moniker> camera;
  if (const Status found = find_camera(*monikers, camera); found != kStatusOk) return found;
  std::unique_ptr<Filter> filter;
  if (failed(camera->bind_to_object(filter))) return kStatusBindFailed;
  std::unique_ptr<CameraControl> control;
  if (failed(filter->query_camera_control(control))) return kStatusNoCameraControl;
  return control_axes(*control, request, report);
}

int run_program(int argc, const wchar_t* const* argv, CameraSystem& system, ReportSink& report) {
  if (failed(system.initialize())) return kStatusComFailed;
  // The command line is judged inside the apartment: a failing COM gives its
  // status whatever the arguments, and a bad command line still leaves it.
  Request request;
  Status status = parse_command_line(argc, argv, request);
  if (status == kStatusOk) status = run_camera_command(system, request, report);
  system.uninitialize();
  return status;
}

}  // namespace qz::cam
