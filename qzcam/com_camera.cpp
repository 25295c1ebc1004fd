/*
 * Wraps the DirectShow device enumeration and camera control objects in the classes the camera
 * command works with. Control passes down a chain: the system object creates a device enumerator,
 * which gives a moniker enumerator, which gives monikers; a moniker binds to a property bag for
 * its name or to a filter, and the filter is asked for its camera control. Each wrapper owns its
 * own COM reference, so it stays usable after the wrapper that produced it is gone. COM must be
 * initialised before the first object is created and left only after the last wrapper is
 * destroyed.
 */
#include "qzcam/com_camera.h"

#include <dshow.h>
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <utility>

#include "qzcam/com_ref.h"

namespace qz::cam {

// The camera control interface takes and gives `long`, which is 32 bits here.
static_assert(sizeof(long) == sizeof(std::int32_t));
// HRESULT values are returned as Result without a cast, so both need the same width to keep every
// code intact.
static_assert(sizeof(HRESULT) == sizeof(Result));

namespace {

// A call reporting success must have handed out its object; should one not,
// the caller sees a failure rather than an empty reference.
template <typename Wrapper, typename Base, typename T>
Result hand_out(HRESULT result, ComRef<T>& object, std::unique_ptr<Base>& out) {
  if (FAILED(result)) return result;
  if (!object) return E_POINTER;
  // Reached only with a live object; on the failure paths above, the caller's pointer is left
  // untouched.
  out = std::make_unique<Wrapper>(std::move(object));
  return result;
}

class ComCameraControl final : public CameraControl {
 public:
  explicit ComCameraControl(ComRef<IAMCameraControl> control) : control_(std::move(control)) {}

  Result get_range(std::int32_t property, AxisRange& range) override {
    long minimum = 0, maximum = 0, step = 0, default_value = 0, capability_flags = 0;
    const HRESULT result = control_->GetRange(property, &minimum, &maximum, &step, &default_value, &capability_flags);
    // Filled even when the call fails, so the numbers mean something only after the result has
    // been checked.
    range = AxisRange{minimum, maximum, step, default_value, capability_flags};
    return result;
  }

  Result get(std::int32_t property, AxisSetting& setting) override {
    long value = 0, flags = 0;
    const HRESULT result = control_->Get(property, &value, &flags);
    setting = AxisSetting{value, flags};
    return result;
  }

  Result set(std::int32_t property, std::int32_t value, std::int32_t flags) override {
    return control_->Set(property, value, flags);
  }

 private:
  ComRef<IAMCameraControl> control_;
};

class ComFilter final : public Filter {
 public:
  explicit ComFilter(ComRef<IBaseFilter> filter) : filter_(std::move(filter)) {}

  Result query_camera_control(std::unique_ptr<CameraControl>& control) override {
    ComRef<IAMCameraControl> object;
    const HRESULT result = filter_->QueryInterface(IID_IAMCameraControl, object.put_void());
    return hand_out<ComCameraControl>(result, object, control);
  }

 private:
  ComRef<IBaseFilter> filter_;
};

class ComPropertyBag final : public PropertyBag {
 public:
  explicit ComPropertyBag(ComRef<IPropertyBag> bag) : bag_(std::move(bag)) {}

  FriendlyName read_friendly_name() override {
    VARIANT variant;
    // Starts as VT_EMPTY, which asks the bag for no particular type and keeps the VariantClear
    // below valid even if Read fails.
    VariantInit(&variant);
    FriendlyName name;
    name.result = bag_->Read(L"FriendlyName", &variant, nullptr);
    if (SUCCEEDED(name.result) && variant.vt == VT_BSTR) {
      name.is_string = true;
      // A null BSTR conventionally stands for an empty string; it is flagged separately and leaves
      // the text empty.
      name.is_null = variant.bstrVal == nullptr;
      // The whole string by its stored length: a BSTR may hold zeros.
      if (!name.is_null) name.text.assign(variant.bstrVal, SysStringLen(variant.bstrVal));
    }
    // Frees the BSTR, so the text must have been copied out by now.
    VariantClear(&variant);
    return name;
  }

 private:
  ComRef<IPropertyBag> bag_;
};

class ComMoniker final : public Moniker {
 public:
  explicit ComMoniker(ComRef<IMoniker> moniker) : moniker_(std::move(moniker)) {}

  // Copying the ComRef calls AddRef, so the new wrapper outlives this one.
  std::unique_ptr<Moniker> add_ref() override { return std::make_unique<ComMoniker>(moniker_); }

  Result bind_to_storage(std::unique_ptr<PropertyBag>& bag) override {
    ComRef<IPropertyBag> object;
    const HRESULT result = moniker_->BindToStorage(nullptr, nullptr, IID_IPropertyBag, object.put_void());
    return hand_out<ComPropertyBag>(result, object, bag);
  }

  Result bind_to_object(std::unique_ptr<Filter>& filter) override {
    ComRef<IBaseFilter> object;
    const HRESULT result = moniker_->BindToObject(nullptr, nullptr, IID_IBaseFilter, object.put_void());
    return hand_out<ComFilter>(result, object, filter);
  }

 private:
  ComRef<IMoniker> moniker_;
};

class ComMonikerEnumerator final : public MonikerEnumerator {
 public:
  explicit ComMonikerEnumerator(ComRef<IEnumMoniker> monikers) : monikers_(std::move(monikers)) {}

  Result next(std::unique_ptr<Moniker>& moniker) override {
    ComRef<IMoniker> object;
    // With one element asked for, the count fetched may go unreported.
    const HRESULT result = monikers_->Next(1, object.put(), nullptr);
    // S_FALSE (1) is a success code: passed to hand_out with an empty object it would come back as
    // E_POINTER, and the caller could not tell the end of the list from an error.
    if (result != S_OK) return result;
    return hand_out<ComMoniker>(result, object, moniker);
  }

 private:
  ComRef<IEnumMoniker> monikers_;
};

class ComDeviceEnumerator final : public DeviceEnumerator {
 public:
  explicit ComDeviceEnumerator(ComRef<ICreateDevEnum> devices) : devices_(std::move(devices)) {}

  Result create_video_input_enumerator(std::unique_ptr<MonikerEnumerator>& monikers) override {
    ComRef<IEnumMoniker> object;
    const HRESULT result = devices_->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, object.put(), 0);
    // S_FALSE hands out nothing: the category is empty.
    if (result != S_OK) return result;
    return hand_out<ComMonikerEnumerator>(result, object, monikers);
  }

 private:
  ComRef<ICreateDevEnum> devices_;
};

}  // namespace

// S_FALSE, for a thread already initialised in this mode, is also a success and needs its own
// matching CoUninitialize.
Result ComCameraSystem::initialize() { return CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

void ComCameraSystem::uninitialize() { CoUninitialize(); }

Result ComCameraSystem::create_device_enumerator(std::unique_ptr<DeviceEnumerator>& enumerator) {
  ComRef<ICreateDevEnum> object;
  const HRESULT result =
      CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, object.put_void());
  return hand_out<ComDeviceEnumerator>(result, object, enumerator);
}

}  // namespace qz::cam
