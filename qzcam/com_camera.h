// The camera operations over the platform's COM device enumeration and camera
// control. Windows only.
#pragma once

#include "qzcam/camera.h"

namespace qz::cam {

class ComCameraSystem final : public CameraSystem {
 public:
  Result initialize() override;
  void uninitialize() override;
  Result create_device_enumerator(std::unique_ptr<DeviceEnumerator>& enumerator) override;
};

}  // namespace qz::cam
