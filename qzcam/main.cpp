// qzcam [axis value]: reports the pan, tilt and zoom of the camera and, given
// an axis and a value, sets that axis. The outcome is told by the exit status.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "qzcam/camera_command.h"
#include "qzcam/com_camera.h"
#include "qzcam/report.h"

int wmain(int argc, wchar_t** argv) {
  // Report lines end in a carriage return and a line feed, as text mode writes them.
  _setmode(_fileno(stdout), _O_TEXT);
  qz::cam::ComCameraSystem system;
  qz::cam::StreamReportSink report(stdout);
  return qz::cam::run_program(argc, argv, system, report);
}
