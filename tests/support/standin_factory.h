#pragma once
// The class object of a stand-in COM server of the tests. It is a static object: a stand-in library
// stays loaded until its process ends (its DllCanUnloadNow answers S_FALSE), so nothing is counted.

#include <windows.h>
#include <unknwn.h>

#include <new>
#include <utility>

namespace wendrake::testing {

// Hands a new object (its own reference) out as `iid`, or E_OUTOFMEMORY for none.
template <typename Object>
HRESULT HandOut(Object* created, REFIID iid, void** object) {
  if (!created) return E_OUTOFMEMORY;
  HRESULT const result = created->QueryInterface(iid, object);
  created->Release();
  return result;
}

// `create(iid, object)` makes each instance; aggregation is refused.
template <typename Create>
class StandInFactory final : public IClassFactory {
 public:
  explicit StandInFactory(Create create) : create_(std::move(create)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return create_(iid, object);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  Create create_;
};

}  // namespace wendrake::testing
