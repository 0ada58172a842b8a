// The shipped WendrakeIme.dll and rime.dll in one process that types, unloads the input method and
// loads it again, as an application that lets its text services go (DllCanUnloadNow) and later
// activates the input method anew: rime.dll stays pinned, and the second copy of the library types
// on it like the first.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "ime/ids.h"
#include "ime/module.h"
#include "tests/support/tsf_host.h"

namespace {

using wendrake::test::ComPtr;
using wendrake::test::TsfHost;

using CanUnload = HRESULT(__stdcall*)();
using GetClass = HRESULT(__stdcall*)(REFCLSID, REFIID, void**);

void Type(TsfHost& host, char const* keys) {
  for (char const* c = keys; *c; ++c) {
    UINT const vk = *c == ' ' ? VK_SPACE : static_cast<UINT>(*c - 'a' + 'A');
    host.keyDown(vk);
    host.keyUp(vk);
  }
}

TEST(RimeReload, TheLibraryTypesAgainAfterItWasUnloadedAndLoadedAgain) {
  std::wstring const path = wendrake::ime::ModuleDirectory() + L"\\WendrakeIme.dll";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    HMODULE const library =
        LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(library, nullptr);
    auto const canUnload =
        reinterpret_cast<CanUnload>(reinterpret_cast<void*>(GetProcAddress(library, "DllCanUnloadNow")));
    auto const getClass =
        reinterpret_cast<GetClass>(reinterpret_cast<void*>(GetProcAddress(library, "DllGetClassObject")));
    ASSERT_TRUE(canUnload && getClass);
    {
      TsfHost host;
      {
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(getClass(wendrake::ime::kTextService, IID_IClassFactory, factory.put_void()), S_OK);
        ASSERT_EQ(host.create(factory.get()), S_OK);
      }
      ASSERT_EQ(host.activate(), S_OK);
      Type(host, "nihao ");
      EXPECT_EQ(host.context()->document->text, L"你好") << "typed through the library's own Rime session";
    }
    EXPECT_EQ(canUnload(), S_OK);
    FreeLibrary(library);
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr) << "the library is unloaded";
    HMODULE rime = nullptr;
    EXPECT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   (wendrake::ime::ModuleDirectory() + L"\\rime.dll").c_str(), &rime))
        << "rime.dll stays pinned";
  }
}

}  // namespace
