// The COM layer of qzcam (com_camera.cpp) over a stand-in device enumerator
// registered in this process for the system device enumerator's class: it
// hands out device names as BSTRs, and a malloc spy counts the BSTRs that
// were never freed. Windows (under Wine) only; BSTRs reach the task
// allocator, where the spy sees them, only with the BSTR cache off
// (OANOCACHE=1, set for this test).
#include <gtest/gtest.h>

#include <dshow.h>
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "qzcam/camera_command.h"
#include "qzcam/com_camera.h"
#include "qzcam/qzcam.h"
#include "qzcam/report.h"
#include "tests/qzcam/static_com_object.h"

namespace qz::cam {
namespace {

// The blocks of the task allocator allocated while `watching` and not yet
// freed.
class BstrSpy final : public test::StaticComObject<IMallocSpy> {
 public:
  // The allocator uses the size returned here, so it is passed on unchanged: the spy watches and
  // does not alter.
  SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T size) override { return size; }
  // A null block is an allocation that failed, with nothing to free later.
  void* STDMETHODCALLTYPE PostAlloc(void* block) override {
    if (watching && block != nullptr) outstanding.insert(block);
    return block;
  }
  // Erases whether or not `watching` is set, because names are freed by the code under test long
  // after the flag is off again. Erasing a block that was not recorded does nothing.
  void* STDMETHODCALLTYPE PreFree(void* block, BOOL) override {
    outstanding.erase(block);
    return block;
  }
  void STDMETHODCALLTYPE PostFree(BOOL) override {}
  // The block to work on goes back through `new_block` and the size through the return value. Both
  // must be filled in, or the reallocation would work on the wrong block.
  SIZE_T STDMETHODCALLTYPE PreRealloc(void* block, SIZE_T size, void** new_block, BOOL) override {
    *new_block = block;
    return size;
  }
  void* STDMETHODCALLTYPE PostRealloc(void* block, BOOL) override { return block; }
  void* STDMETHODCALLTYPE PreGetSize(void* block, BOOL) override { return block; }
  SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T size, BOOL) override { return size; }
  void* STDMETHODCALLTYPE PreDidAlloc(void* block, BOOL) override { return block; }
  int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int result) override { return result; }
  void STDMETHODCALLTYPE PreHeapMinimize() override {}
  void STDMETHODCALLTYPE PostHeapMinimize() override {}

  // On just around the allocation of a BSTR, so that task memory COM takes for itself is not
  // counted as a leaked name.
  bool watching = false;
  // Keyed by address. A freed block leaves the set, so its address can be handed out again and
  // recorded anew.
  std::set<void*> outstanding;
};

// Global because NameBag::Read, which COM clients call without any link to the fixture, has to
// switch it on and off.
BstrSpy g_spy;

// Reference counting shared by the stand-in objects; each is deleted with
// its last reference.
template <typename Interface>
class Counted : public Interface {
 public:
  // Release deletes through this class, so the destructor must be virtual for the names held by
  // the derived classes to be destroyed.
  virtual ~Counted() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied first, as the member no longer exists after `delete this`.
    const long left = --references_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    // Answers for IUnknown and the one interface given, not for interfaces in between:
    // DeviceMoniker, say, does not answer for IPersistStream.
    if (iid == IID_IUnknown || iid == __uuidof(Interface)) {
      *object = static_cast<Interface*>(this);
      // The pointer handed out carries a reference of its own, which the caller has to release.
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

 private:
  // Starts at one, the reference owned by whoever called new. Handing out a new object therefore
  // needs no AddRef.
  long references_ = 1;
};

class NameBag final : public Counted<IPropertyBag> {
 public:
  explicit NameBag(std::wstring name) : name_(std::move(name)) {}
  HRESULT STDMETHODCALLTYPE Read(LPCOLESTR property, VARIANT* value, IErrorLog*) override {
    if (std::wstring(property) != L"FriendlyName") return E_INVALIDARG;
    // Watching covers this one allocation. The string then belongs to the caller, and it stays in
    // the spy's set until the caller frees it.
    g_spy.watching = true;
    value->vt = VT_BSTR;
    // Made from a length and not from a terminated string, so a name is copied whole even with a
    // zero in it.
    value->bstrVal = SysAllocStringLen(name_.data(), static_cast<UINT>(name_.size()));
    g_spy.watching = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Write(LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }

 private:
  std::wstring name_;
};

class DeviceMoniker final : public Counted<IMoniker> {
 public:
  explicit DeviceMoniker(std::wstring name) : name_(std::move(name)) {}
  // Each bind makes a new bag with its own copy of the name, so the bag may outlive the moniker.
  HRESULT STDMETHODCALLTYPE BindToStorage(IBindCtx*, IMoniker*, REFIID iid, void** object) override {
    *object = nullptr;
    if (iid != IID_IPropertyBag) return E_NOINTERFACE;
    *object = static_cast<IPropertyBag*>(new NameBag(name_));
    return S_OK;
  }
  // No filter behind it: a device of the camera's name fails to bind.
  HRESULT STDMETHODCALLTYPE BindToObject(IBindCtx*, IMoniker*, REFIID, void** object) override {
    *object = nullptr;
    // Choosing this device leads to kStatusBindFailed, which the test uses as proof that the
    // camera was found.
    return E_FAIL;
  }
  // The methods from here on exist because IMoniker is abstract. They refuse, so code that began
  // to rely on one would get an error and not a made-up answer.
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsDirty() override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE Load(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Save(IStream*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ComposeWith(IMoniker*, BOOL, IMoniker**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Enum(BOOL, IEnumMoniker**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsEqual(IMoniker*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Hash(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Inverse(IMoniker**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CommonPrefixWith(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RelativePathTo(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG*, IMoniker**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE IsSystemMoniker(DWORD*) override { return E_NOTIMPL; }

 private:
  std::wstring name_;
};

class Monikers final : public Counted<IEnumMoniker> {
 public:
  explicit Monikers(std::vector<std::wstring> names) : names_(std::move(names)) {}
  // Serves one moniker at a time. `fetched` may be null for a count of one, and is set to 0 first
  // so that it is right on every way out.
  HRESULT STDMETHODCALLTYPE Next(ULONG count, IMoniker** out, ULONG* fetched) override {
    if (fetched != nullptr) *fetched = 0;
    if (count != 1) return E_INVALIDARG;
    // S_FALSE is the normal end of the list and is given again on any further call, since the
    // position stays at the end.
    if (next_ == names_.size()) return S_FALSE;
    *out = new DeviceMoniker(names_[next_++]);
    if (fetched != nullptr) *fetched = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IEnumMoniker**) override { return E_NOTIMPL; }

 private:
  std::vector<std::wstring> names_;
  std::size_t next_ = 0;
};

// COM creates the enumerator through the factory, which has no parameter for the names, so they
// are passed through this global. It must be filled before the command runs.
std::vector<std::wstring> g_devices;

class DeviceEnumerator final : public Counted<ICreateDevEnum> {
 public:
  HRESULT STDMETHODCALLTYPE CreateClassEnumerator(REFCLSID category, IEnumMoniker** out, DWORD) override {
    *out = nullptr;
    // Other categories get S_FALSE and a null pointer, as an empty category does.
    if (category != CLSID_VideoInputDeviceCategory) return S_FALSE;
    *out = new Monikers(g_devices);
    return S_OK;
  }
};

class EnumeratorFactory final : public test::StaticComObject<IClassFactory> {
 public:
  // The new object starts with one reference and a successful QueryInterface adds the caller's.
  // The Release drops the first, so the caller is left as sole owner, or, if the interface was
  // refused, the object is deleted here.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* enumerator = new DeviceEnumerator;
    const HRESULT result = enumerator->QueryInterface(iid, object);
    enumerator->Release();
    return result;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

EnumeratorFactory g_factory;

class ComNamesTest : public testing::Test {
 protected:
  // The order counts: COM must be initialized first, and the probe needs the spy in place. The
  // class object comes last, once counting is known to work.
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(CoRegisterMallocSpy(&g_spy), S_OK);
    // The spy sees BSTRs only when they are really freed.
    g_spy.watching = true;
    // With the cache on, SysFreeString keeps the block and the spy does not see it go, so the
    // probe would stay in the set. Every name would then look leaked, and the test stops here with
    // a hint instead.
    BSTR probe = SysAllocString(L"probe");
    g_spy.watching = false;
    SysFreeString(probe);
    ASSERT_TRUE(g_spy.outstanding.empty()) << "the BSTR cache is on: run with OANOCACHE=1";
    // From here on CoCreateInstance for this class finds g_factory within the process.
    // REGCLS_MULTIPLEUSE lets one registration serve several creations, as each case of the test
    // makes its own.
    ASSERT_EQ(CoRegisterClassObject(CLSID_SystemDeviceEnum, &g_factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie_),
              S_OK);
  }
  // Undoes SetUp in reverse, with COM still initialized while the class object and the spy are
  // revoked.
  void TearDown() override {
    CoRevokeClassObject(cookie_);
    CoRevokeMallocSpy();
    CoUninitialize();
  }
  int run(std::vector<std::wstring> devices) {
    g_devices = std::move(devices);
    // Starts the count anew, so that a leak is charged to the case that caused it.
    g_spy.outstanding.clear();
    // The program name alone, which asks for the report and sets nothing.
    const wchar_t* argv[] = {L"qzcam", nullptr};
    ComCameraSystem system;
    struct : ReportSink {
      // Lines are dropped: the cases stop before any axis is reported, and the test looks at the
      // status and the spy.
      void write_line(const std::string&) override {}
    } sink;
    return run_program(1, argv, system, sink);
  }
  DWORD cookie_ = 0;
};

// Every name read from a device's property bag is freed, the camera's and
// the others alike, whatever the outcome.
TEST_F(ComNamesTest, EveryDeviceNameReadIsFreed) {
  struct Case {
    const char* name;
    std::vector<std::wstring> devices;
    int status;
  };
  // The cases end the search in different ways: no match, one match with a further device read
  // after it, and a stop at the second match. A name could be left behind on each of these paths.
  const Case cases[] = {
      {"another device only", {L"USB Video Device"}, kStatusCameraNotFound},
      {"the camera among others (it does not bind)", {L"USB Video Device", kCameraName, L"Insta360 Link 2"},
       kStatusBindFailed},
      {"the camera twice", {kCameraName, kCameraName}, kStatusCameraAmbiguous},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The status also guards the next check: with no name read, the set would be empty too, and
    // the test would pass without having shown anything.
    EXPECT_EQ(run(c.devices), c.status);
    EXPECT_EQ(g_spy.outstanding.size(), 0u) << "BSTRs of device names left unfreed";
  }
}

}  // namespace
}  // namespace qz::cam
