// The built library under Wine's own TSF: registered, then activated through its language profile.
// Wine's thread manager refuses the key sink inside Activate (E_INVALIDARG), so the service must fail
// cleanly: it deactivates, and TSF releases it.
#include <windows.h>

#include <gtest/gtest.h>

#include "ime/handles.h"
#include "ime/ids.h"
#include "ime/tsf.h"

namespace {

using wendrake::ime::ComPtr;
using wendrake::ime::kLanguageProfile;
using wendrake::ime::kProfileLanguage;
using wendrake::ime::kTextService;

using EntryPoint = HRESULT(__stdcall*)();

EntryPoint Export(HMODULE library, char const* name) {
  return reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

class Apartment {
 public:
  Apartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~Apartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

TEST(WineTsf, ActivatesTheRegisteredProfileAndTheServiceFailsCleanly) {
  Apartment apartment;
  ASSERT_EQ(apartment.result(), S_OK);
  {
    wendrake::ime::ModuleHandle library(LoadLibraryW(L"WendrakeIme.dll"));
    ASSERT_TRUE(library);
    ASSERT_EQ(Export(library.get(), "DllRegisterServer")(), S_OK);
  }
  ASSERT_EQ(GetModuleHandleW(L"WendrakeIme.dll"), nullptr);

  ComPtr<ITfInputProcessorProfiles> profiles;
  ASSERT_EQ(CoCreateInstance(CLSID_TF_InputProcessorProfiles, nullptr, CLSCTX_INPROC_SERVER,
                             IID_ITfInputProcessorProfiles, profiles.put_void()),
            S_OK);
  // Wine registers the profile disabled; activating a disabled profile fails with E_FAIL.
  EXPECT_EQ(profiles->EnableLanguageProfile(kTextService, kProfileLanguage, kLanguageProfile, TRUE), S_OK);

  ComPtr<ITfThreadMgr> threadMgr;
  ASSERT_EQ(CoCreateInstance(CLSID_TF_ThreadMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ITfThreadMgr,
                             threadMgr.put_void()),
            S_OK);
  TfClientId client = 0;
  ASSERT_EQ(threadMgr->Activate(&client), S_OK);

  // Wine reports success even though the service refused to activate.
  EXPECT_EQ(profiles->ActivateLanguageProfile(kTextService, kProfileLanguage, kLanguageProfile), S_OK);
  // TSF created the service from its registration: the library is loaded in this process.
  HMODULE loaded = GetModuleHandleW(L"WendrakeIme.dll");
  ASSERT_NE(loaded, nullptr);
  // The failed activation deactivated fully and TSF let the service go: no text service, edit
  // session or learning-channel thread is left, and no key sink took the keyboard foreground.
  EntryPoint canUnload = Export(loaded, "DllCanUnloadNow");
  ASSERT_NE(canUnload, nullptr);
  EXPECT_EQ(canUnload(), S_OK);
  ComPtr<ITfKeystrokeMgr> keystrokes;
  ASSERT_EQ(threadMgr.query(keystrokes), S_OK);
  CLSID foreground = GUID_NULL;
  EXPECT_EQ(keystrokes->GetForeground(&foreground), S_FALSE);
  EXPECT_NE(foreground, kTextService);

  EXPECT_EQ(threadMgr->Deactivate(), S_OK);
  threadMgr.reset();
  profiles.reset();

  // Wine cannot remove the profile (RemoveLanguageProfile is E_NOTIMPL); the rest goes.
  wendrake::ime::ModuleHandle library(LoadLibraryW(L"WendrakeIme.dll"));
  ASSERT_TRUE(library);
  EXPECT_EQ(Export(library.get(), "DllUnregisterServer")(), E_NOTIMPL);
}

}  // namespace
