// The operations the camera command makes on the platform, one for each COM
// call it uses, so that the decision logic (camera_command.h) runs over the
// real COM objects on Windows (com_camera.h) and over a scripted fake in tests.
//
// Every object handed out is an owned reference: destroying it releases it.
// The command keeps them in scopes arranged so that they are released in the
// reverse order of acquisition.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qz::cam {

// A COM result code (HRESULT): negative is failure; 0 and other positive
// values are kinds of success.
using Result = std::int32_t;
inline constexpr Result kResultOk = 0;     // S_OK, full success
inline constexpr Result kResultFalse = 1;  // S_FALSE, success with nothing to give

constexpr bool failed(Result result) { return result < 0; }

// The values of one axis that the camera control gives.
struct AxisRange {
  std::int32_t minimum = 0;
  std::int32_t maximum = 0;
  std::int32_t step = 0;
  std::int32_t default_value = 0;
  std::int32_t capability_flags = 0;
};

struct AxisSetting {
  std::int32_t value = 0;
  std::int32_t flags = 0;
};

// IAMCameraControl.
class CameraControl {
 public:
  virtual ~CameraControl() = default;
  virtual Result get_range(std::int32_t property, AxisRange& range) = 0;
  virtual Result get(std::int32_t property, AxisSetting& setting) = 0;
  virtual Result set(std::int32_t property, std::int32_t value, std::int32_t flags) = 0;
};

// IBaseFilter of a bound device.
class Filter {
 public:
  virtual ~Filter() = default;
  // QueryInterface for IAMCameraControl.
  virtual Result query_camera_control(std::unique_ptr<CameraControl>& control) = 0;
};

// What reading the friendly name into a variant gave, taken before the
// variant is cleared.
struct FriendlyName {
  Result result = kResultOk;
  bool is_string = false;  // the variant holds a BSTR (VT_BSTR)...
  bool is_null = false;    // ...and that BSTR is the null string
  std::wstring text;       // the whole string, embedded zeros included
};

// IPropertyBag of a device moniker.
class PropertyBag {
 public:
  virtual ~PropertyBag() = default;
  // VariantInit, Read of "FriendlyName" with no error log, VariantClear.
  virtual FriendlyName read_friendly_name() = 0;
};

// IMoniker of one device.
class Moniker {
 public:
  virtual ~Moniker() = default;
  // One more reference to the same device (AddRef).
  virtual std::unique_ptr<Moniker> add_ref() = 0;
  // BindToStorage with no bind context and no left moniker, for IPropertyBag.
  virtual Result bind_to_storage(std::unique_ptr<PropertyBag>& bag) = 0;
  // BindToObject with no bind context and no left moniker, for IBaseFilter.
  virtual Result bind_to_object(std::unique_ptr<Filter>& filter) = 0;
};

// IEnumMoniker of one device category.
class MonikerEnumerator {
 public:
  virtual ~MonikerEnumerator() = default;
  // Next, one moniker at a time; only S_OK hands out a moniker.
  virtual Result next(std::unique_ptr<Moniker>& moniker) = 0;
};

// ICreateDevEnum.
class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  // CreateClassEnumerator for the video input device category, flags 0. The
  // platform gives S_FALSE and no enumerator for a category that holds no
  // device; the command uses an enumerator only on S_OK, whatever was handed out.
  virtual Result create_video_input_enumerator(std::unique_ptr<MonikerEnumerator>& monikers) = 0;
};

// The COM library: the apartment around the command, and the system device
// enumerator that everything else comes from.
class CameraSystem {
 public:
  virtual ~CameraSystem() = default;
  // CoInitializeEx(nullptr, COINIT_MULTITHREADED).
  virtual Result initialize() = 0;
  // CoUninitialize.
  virtual void uninitialize() = 0;
  // CoCreateInstance of the system device enumerator, in-process, ICreateDevEnum.
  virtual Result create_device_enumerator(std::unique_ptr<DeviceEnumerator>& enumerator) = 0;
};

}  // namespace qz::cam
