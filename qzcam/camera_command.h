// The camera command: finds the one device named kCameraName, reports its
// axes and, for a target, moves that axis to the requested value.
#pragma once

#include "qzcam/camera.h"
#include "qzcam/command_line.h"
#include "qzcam/qzcam.h"
#include "qzcam/report.h"

namespace qz::cam {

// Runs the command inside an initialised COM apartment and returns its exit
// status. Every reference taken is released before it returns.
Status run_camera_command(CameraSystem& system, const Request& request, ReportSink& report);

// The whole program over the platform: enters the COM apartment, judges the
// command line inside it, runs the camera command and leaves the apartment.
// `argv` is the wide main routine's (argv[0] is the program).
int run_program(int argc, const wchar_t* const* argv, CameraSystem& system, ReportSink& report);

}  // namespace qz::cam
