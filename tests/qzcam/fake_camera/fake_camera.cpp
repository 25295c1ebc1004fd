// A stand-in video capture device for tests under Wine: an in-process COM
// server whose objects are bound from a device moniker like a capture filter.
//
// The device enumerator's moniker creates the object from the CLSID of the
// device's instance key and hands it the key's property bag through
// IPersistPropertyBag::Load; the object takes from that bag what its camera
// control gives:
//
//   "pan", "tilt", "zoom"   "minimum maximum step default capability-flags value flags"
//                           (an axis without its value has no range: GetRange fails)
//   "Fail"                  blank-separated failures, each one of
//                           "control"       QueryInterface for IAMCameraControl
//                           "control.empty" the same reports success and hands
//                                           out nothing
//                           "filter.empty"  QueryInterface for IBaseFilter, with
//                                           which the moniker's BindToObject
//                                           ends, reports success and hands out
//                                           nothing
//                           "<axis>.range"  GetRange
//                           "<axis>.range.unwritten" GetRange reports
//                                           success and writes none of its
//                                           outputs
//                           "<axis>.get"    every Get
//                           "<axis>.set"    Set
//                           "<axis>.readback" Get after a Set of that axis
//   "Log"                   a file (Windows path) to which the fake appends
//                           what it sees of the program: "CoUninitialize
//                           live=N" when the program leaves the apartment
//                           (through an initialize spy on its thread), N
//                           the fake's objects still alive then; and for an
//                           unwritten range, the values its outputs held
//
// Set stores the value and flags it is given, so that the read-back shows them.
// The camera refuses to be created in a single-threaded apartment, as a
// driver that is free-threaded only may: the program must enter the
// multithreaded one.
// This is test code: it is registered by the test driver and never installed.
#include <dshow.h>
#include <objbase.h>
#include <ocidl.h>
#include <oleauto.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <new>
#include <sstream>
#include <string>

#include "tests/qzcam/static_com_object.h"

namespace {

// {6F1B2A4C-3D5E-4F60-8A7B-9C0D1E2F3A4B}: the class the test driver registers.
constexpr CLSID kFakeCameraClsid = {0x6f1b2a4c, 0x3d5e, 0x4f60, {0x8a, 0x7b, 0x9c, 0x0d, 0x1e, 0x2f, 0x3a, 0x4b}};

std::atomic<long> g_live_objects{0};
std::atomic<long> g_server_locks{0};

struct AxisState {
  const wchar_t* name;
  long property;
  bool present = false;
  long minimum = 0, maximum = 0, step = 0, default_value = 0, capability_flags = 0;
  long value = 0, flags = 0;
  bool fail_range = false, fail_get = false, fail_set = false, fail_readback = false, unwritten_range = false;
  bool was_set = false;
};

std::wstring read_string(IPropertyBag* bag, const wchar_t* name) {
  VARIANT variant;
  VariantInit(&variant);
  std::wstring text;
  if (SUCCEEDED(bag->Read(name, &variant, nullptr)) && variant.vt == VT_BSTR && variant.bstrVal != nullptr) {
    text.assign(variant.bstrVal, SysStringLen(variant.bstrVal));
  }
  VariantClear(&variant);
  return text;
}

std::wstring g_log_path;

void log_line(const char* line) {
  if (g_log_path.empty()) return;
  if (std::FILE* file = _wfopen(g_log_path.c_str(), L"a")) {
    std::fputs(line, file);
    std::fputc('\n', file);
    std::fclose(file);
  }
}

// Told by COM of each CoUninitialize of the thread it was registered on.
// One spy for the life of the module, which is pinned once it is registered.
class UninitializeSpy final : public qz::cam::test::StaticComObject<IInitializeSpy> {
 public:
  HRESULT STDMETHODCALLTYPE PreInitialize(DWORD, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostInitialize(HRESULT result, DWORD, DWORD) override { return result; }
  HRESULT STDMETHODCALLTYPE PreUninitialize(DWORD apartment_references) override {
    // The last of the thread's initialisations is being undone.
    if (apartment_references == 1) {
      char line[64];
      std::snprintf(line, sizeof line, "CoUninitialize live=%ld", g_live_objects.load());
      log_line(line);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostUninitialize(DWORD) override { return S_OK; }
};

UninitializeSpy g_spy;

void watch_uninitialize() {
  static bool registered = false;
  if (registered || g_log_path.empty()) return;
  // COM may unload an in-process server as the apartment goes, and the spy
  // lives in this module: keep it loaded to the end of the process.
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&watch_uninitialize), &self);
  ULARGE_INTEGER cookie{};
  registered = SUCCEEDED(CoRegisterInitializeSpy(&g_spy, &cookie));
}

class FakeCamera final : public IBaseFilter, public IPersistPropertyBag, public IAMCameraControl {
 public:
  FakeCamera() { ++g_live_objects; }
  FakeCamera(const FakeCamera&) = delete;
  FakeCamera& operator=(const FakeCamera&) = delete;
  virtual ~FakeCamera() { --g_live_objects; }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // A broken server may claim success and give no object: the caller must
    // look at the pointer, not only at the result.
    if ((iid == IID_IBaseFilter && empty_filter_) || (iid == IID_IAMCameraControl && empty_control_)) return S_OK;
    if (iid == IID_IUnknown || iid == IID_IPersist || iid == IID_IMediaFilter || iid == IID_IBaseFilter) {
      *object = static_cast<IBaseFilter*>(this);
    } else if (iid == IID_IPersistPropertyBag) {
      *object = static_cast<IPersistPropertyBag*>(this);
    } else if (iid == IID_IAMCameraControl && !fail_control_) {
      *object = static_cast<IAMCameraControl*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const long left = --references_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  // IPersist
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override {
    if (clsid == nullptr) return E_POINTER;
    *clsid = kFakeCameraClsid;
    return S_OK;
  }

  // IMediaFilter and IBaseFilter: the camera is never put in a graph.
  HRESULT STDMETHODCALLTYPE Stop() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Pause() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetState(DWORD, FILTER_STATE* state) override {
    if (state == nullptr) return E_POINTER;
    *state = State_Stopped;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** clock) override {
    if (clock == nullptr) return E_POINTER;
    *clock = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** pins) override {
    if (pins != nullptr) *pins = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR, IPin** pin) override {
    if (pin != nullptr) *pin = nullptr;
    return VFW_E_NOT_FOUND;
  }
  HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* info) override {
    if (info == nullptr) return E_POINTER;
    info->achName[0] = L'\0';
    info->pGraph = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph*, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* info) override {
    if (info != nullptr) *info = nullptr;
    return E_NOTIMPL;
  }

  // IPersistPropertyBag
  HRESULT STDMETHODCALLTYPE InitNew() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Load(IPropertyBag* bag, IErrorLog*) override {
    if (bag == nullptr) return E_POINTER;
    for (AxisState& axis : axes_) {
      std::wistringstream numbers(read_string(bag, axis.name));
      axis.present = static_cast<bool>(numbers >> axis.minimum >> axis.maximum >> axis.step >> axis.default_value >>
                                       axis.capability_flags >> axis.value >> axis.flags);
    }
    if (g_log_path.empty()) g_log_path = read_string(bag, L"Log");
    watch_uninitialize();
    std::wistringstream failures(read_string(bag, L"Fail"));
    std::wstring failure;
    while (failures >> failure) {
      if (failure == L"control") fail_control_ = true;
      if (failure == L"control.empty") empty_control_ = true;
      if (failure == L"filter.empty") empty_filter_ = true;
      for (AxisState& axis : axes_) {
        const std::wstring prefix = std::wstring(axis.name) + L".";
        if (failure.rfind(prefix, 0) != 0) continue;
        const std::wstring what = failure.substr(prefix.size());
        if (what == L"range") axis.fail_range = true;
        if (what == L"range.unwritten") axis.unwritten_range = true;
        if (what == L"get") axis.fail_get = true;
        if (what == L"set") axis.fail_set = true;
        if (what == L"readback") axis.fail_readback = true;
      }
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Save(IPropertyBag*, WINBOOL, WINBOOL) override { return E_NOTIMPL; }

  // IAMCameraControl
  HRESULT STDMETHODCALLTYPE GetRange(LONG property, LONG* minimum, LONG* maximum, LONG* step, LONG* default_value,
                                     LONG* capability_flags) override {
    if (!minimum || !maximum || !step || !default_value || !capability_flags) return E_POINTER;
    AxisState* axis = find(property);
    if (axis == nullptr || !axis->present || axis->fail_range) return E_PROP_ID_UNSUPPORTED;
    if (axis->unwritten_range) {
      // What the caller will read: what it put there before the call.
      char line[160];
      std::snprintf(line, sizeof line, "GetRange %ls unwritten, outputs held %ld %ld %ld %ld %ld", axis->name,
                    *minimum, *maximum, *step, *default_value, *capability_flags);
      log_line(line);
      return S_OK;
    }
    *minimum = axis->minimum;
    *maximum = axis->maximum;
    *step = axis->step;
    *default_value = axis->default_value;
    *capability_flags = axis->capability_flags;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Set(LONG property, LONG value, LONG flags) override {
    AxisState* axis = find(property);
    if (axis == nullptr || !axis->present) return E_PROP_ID_UNSUPPORTED;
    if (axis->fail_set) return E_FAIL;
    axis->value = value;
    axis->flags = flags;
    axis->was_set = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Get(LONG property, LONG* value, LONG* flags) override {
    if (value == nullptr || flags == nullptr) return E_POINTER;
    AxisState* axis = find(property);
    if (axis == nullptr || !axis->present) return E_PROP_ID_UNSUPPORTED;
    if (axis->fail_get || (axis->was_set && axis->fail_readback)) return E_FAIL;
    *value = axis->value;
    *flags = axis->flags;
    return S_OK;
  }

 private:
  AxisState* find(long property) {
    for (AxisState& axis : axes_) {
      if (axis.property == property) return &axis;
    }
    return nullptr;
  }

  std::atomic<long> references_{1};
  bool fail_control_ = false;
  bool empty_control_ = false;
  bool empty_filter_ = false;
  std::array<AxisState, 3> axes_{
      {{L"pan", CameraControl_Pan}, {L"tilt", CameraControl_Tilt}, {L"zoom", CameraControl_Zoom}}};
};

// One factory for the life of the module.
class FakeCameraFactory final : public qz::cam::test::StaticComObject<IClassFactory> {
 public:

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    APTTYPE apartment = APTTYPE_MTA;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    if (SUCCEEDED(CoGetApartmentType(&apartment, &qualifier)) &&
        (apartment == APTTYPE_STA || apartment == APTTYPE_MAINSTA)) {
      return RPC_E_WRONG_THREAD;
    }
    auto* camera = new (std::nothrow) FakeCamera;
    if (camera == nullptr) return E_OUTOFMEMORY;
    const HRESULT result = camera->QueryInterface(iid, object);
    camera->Release();
    return result;
  }
  HRESULT STDMETHODCALLTYPE LockServer(WINBOOL lock) override {
    if (lock) {
      ++g_server_locks;
    } else {
      --g_server_locks;
    }
    return S_OK;
  }
};

FakeCameraFactory g_factory;

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (clsid != kFakeCameraClsid) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid, object);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  return g_live_objects == 0 && g_server_locks == 0 ? S_OK : S_FALSE;
}
