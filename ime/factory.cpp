#include "ime/factory.h"

#include <new>

#include "ime/ids.h"
#include "ime/module.h"

namespace wendrake::ime {

Factory::Factory() noexcept { ++g_objects; }

Factory::~Factory() { --g_objects; }

STDMETHODIMP Factory::QueryInterface(REFIID riid, void** ppv) noexcept {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) Factory::AddRef() noexcept { return ++references_; }

STDMETHODIMP_(ULONG) Factory::Release() noexcept {
  ULONG remaining = --references_;
  if (remaining == 0) delete this;
  return remaining;
}

STDMETHODIMP Factory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) noexcept {
  if (outer) {
    if (ppv) *ppv = nullptr;
    return CLASS_E_NOAGGREGATION;
  }
  return CreateTextService(riid, ppv);
}

STDMETHODIMP Factory::LockServer(BOOL lock) noexcept {
  if (lock) {
    ++g_server_locks;
    return S_OK;
  }
  // Never below zero, even for an unbalanced unlock.
  int32_t current = g_server_locks.load();
  while (current > 0 && !g_server_locks.compare_exchange_weak(current, current - 1)) {
  }
  return S_OK;
}

HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != kTextService) return CLASS_E_CLASSNOTAVAILABLE;
  Factory* factory = new (std::nothrow) Factory();
  if (!factory) return E_OUTOFMEMORY;
  HRESULT result = factory->QueryInterface(riid, ppv);
  factory->Release();  // a refused factory ends here
  return result;
}

}  // namespace wendrake::ime
