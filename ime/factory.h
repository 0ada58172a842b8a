#pragma once

#include <windows.h>
#include <unknwn.h>

#include <atomic>

namespace wendrake::ime {

// Creates the text service (defined with the text service).
HRESULT CreateTextService(REFIID riid, void** ppv) noexcept;

// The class factory of the text service. Counts in g_objects from creation to its final Release.
class Factory final : public IClassFactory {
 public:
  Factory() noexcept;
  Factory(Factory const&) = delete;
  Factory& operator=(Factory const&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override;
  STDMETHODIMP_(ULONG) AddRef() noexcept override;
  STDMETHODIMP_(ULONG) Release() noexcept override;
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) noexcept override;
  STDMETHODIMP LockServer(BOOL lock) noexcept override;

 private:
  ~Factory();
  std::atomic<ULONG> references_{1};
};

// The bodies of the library's exports, callable from programs that link the library statically.
HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept;

}  // namespace wendrake::ime
