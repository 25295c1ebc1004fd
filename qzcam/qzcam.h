// qzcam: reports and sets the pan, tilt and zoom of one webcam model through
// the platform's device enumeration and camera control interfaces. This
// header holds what the tool tells the outside world: the axes it handles, in
// report order, and the exit statuses by which it tells every outcome.
#pragma once

#include <array>
#include <cstdint>

namespace qz::cam {

// One row of the axis table: the name used on the command line and in the
// report, and the camera control property the name stands for.
struct Axis {
  const wchar_t* name;
  std::int32_t property;
};

// Camera control property numbers as the camera control interface numbers them
// (roll, 2, is not handled).
inline constexpr std::int32_t kCameraControlPan = 0;
inline constexpr std::int32_t kCameraControlTilt = 1;
inline constexpr std::int32_t kCameraControlZoom = 3;

// The table, in the order of the report; an axis's index is its place here.
inline constexpr std::array<Axis, 3> kAxes{{
    {L"pan", kCameraControlPan},
    {L"tilt", kCameraControlTilt},
    {L"zoom", kCameraControlZoom},
}};

// The command's target when it only reports.
inline constexpr int kNoTarget = -1;

// Camera control flags: of the current setting (Get, Set) and, in the range's
// capability flags, of what the axis supports.
inline constexpr std::int32_t kCameraControlFlagsAuto = 1;
inline constexpr std::int32_t kCameraControlFlagsManual = 2;

// The friendly name of the one device the tool drives, matched exactly.
inline constexpr const wchar_t* kCameraName = L"Insta360 Link";

// Exit statuses. 1 is left unused, so that a runtime's generic failure exit
// is never read as one of these outcomes.
enum Status : int {
  kStatusOk = 0,                    // report written; in set mode the axis was set
  kStatusBadCommandLine = 2,        // unknown axis, bad value or wrong argument count
  kStatusComFailed = 3,             // COM or the system device enumerator unavailable
  kStatusNoVideoDevices = 4,        // the video input category gave anything but S_OK
  kStatusCameraAmbiguous = 5,       // more than one device bears the camera's name
  kStatusCameraNotFound = 6,        // no device bears the camera's name
  kStatusBindFailed = 7,            // the device could not be bound to its filter
  kStatusNoCameraControl = 8,       // the filter offers no camera control
  kStatusValueRejected = 9,         // value outside the axis range or off its step grid
  kStatusSetFailed = 10,            // setting the value failed
  kStatusReadBackFailed = 11,       // reading the axis after setting it failed
  kStatusAxisNotControllable = 12,  // the target axis was left out of the report
};

}  // namespace qz::cam
