// The IUnknown of a stand-in COM object that lives as long as its module
// (a class factory, a spy): no count, and one interface besides IUnknown.
#pragma once

#include <objbase.h>

namespace qz::cam::test {

template <typename Interface>
class StaticComObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == __uuidof(Interface)) {
      *object = static_cast<Interface*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

}  // namespace qz::cam::test
