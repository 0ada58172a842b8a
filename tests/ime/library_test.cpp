// The built WendrakeIme.dll as its callers see it: exports and version resource.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/com_ptr.h"
#include "common/version.h"
#include "ime/handles.h"
#include "ime/ids.h"

namespace {

TEST(Library, ExportsTheFourEntryPoints) {
  wendrake::ime::ModuleHandle library(LoadLibraryW(L"WendrakeIme.dll"));
  ASSERT_TRUE(library);
  for (char const* name : {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"})
    EXPECT_NE(GetProcAddress(library.get(), name), nullptr) << name;

  using CanUnload = HRESULT(__stdcall*)();
  using GetClass = HRESULT(__stdcall*)(REFCLSID, REFIID, void**);
  auto canUnload = reinterpret_cast<CanUnload>(reinterpret_cast<void*>(GetProcAddress(library.get(), "DllCanUnloadNow")));
  auto getClass = reinterpret_cast<GetClass>(reinterpret_cast<void*>(GetProcAddress(library.get(), "DllGetClassObject")));
  ASSERT_TRUE(canUnload && getClass);
  EXPECT_EQ(canUnload(), S_OK);
  {
    wendrake::common::ComPtr<IClassFactory> factory;
    ASSERT_EQ(getClass(wendrake::ime::kTextService, IID_IClassFactory, factory.put_void()), S_OK);
    EXPECT_EQ(canUnload(), S_FALSE);
  }
  EXPECT_EQ(canUnload(), S_OK);
}

// Loaded into every program that types, on every Windows 10: a function that a later version added
// (the per-window DPI functions of 1607 and after) imported by name would stop the library from
// loading at all on an older one, so such functions are looked up at run time.
TEST(Library, ImportsNoFunctionThatWindows10AddedLater) {
  wendrake::ime::ModuleHandle library(LoadLibraryExW(L"WendrakeIme.dll", nullptr, DONT_RESOLVE_DLL_REFERENCES));
  ASSERT_TRUE(library);
  auto const* base = reinterpret_cast<BYTE const*>(library.get());
  auto const* dos = reinterpret_cast<IMAGE_DOS_HEADER const*>(base);
  auto const* nt = reinterpret_cast<IMAGE_NT_HEADERS const*>(base + dos->e_lfanew);
  IMAGE_DATA_DIRECTORY const& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  ASSERT_NE(directory.VirtualAddress, 0u);
  std::vector<std::string> imported;
  for (auto const* module = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR const*>(base + directory.VirtualAddress);
       module->Name != 0; ++module) {
    DWORD const names = module->OriginalFirstThunk != 0 ? module->OriginalFirstThunk : module->FirstThunk;
    for (auto const* thunk = reinterpret_cast<IMAGE_THUNK_DATA const*>(base + names); thunk->u1.AddressOfData != 0;
         ++thunk) {
      if (IMAGE_SNAP_BY_ORDINAL(thunk->u1.Ordinal)) continue;
      imported.emplace_back(reinterpret_cast<IMAGE_IMPORT_BY_NAME const*>(base + thunk->u1.AddressOfData)->Name);
    }
  }
  ASSERT_FALSE(imported.empty());
  for (char const* later : {"GetDpiForWindow", "GetDpiForSystem", "GetSystemMetricsForDpi", "AdjustWindowRectExForDpi",
                            "SystemParametersInfoForDpi", "SetThreadDpiAwarenessContext", "GetWindowDpiAwarenessContext",
                            "GetThreadDpiAwarenessContext", "EnableNonClientDpiScaling"}) {
    EXPECT_TRUE(std::find(imported.begin(), imported.end(), later) == imported.end()) << later << " is imported";
  }
}

TEST(Library, CarriesTheBuildVersion) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(L"WendrakeIme.dll", &handle);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> data(size);
  ASSERT_TRUE(GetFileVersionInfoW(L"WendrakeIme.dll", 0, size, data.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // The numbers come from the build's own version, so that a release does not break the test.
  std::array<uint32_t, 4> parts{};
  ASSERT_TRUE(wendrake::common::parse_version(wendrake::kVersionW, parts));
  EXPECT_EQ(fixed->dwProductVersionMS, (parts[0] << 16) | parts[1]);
  EXPECT_EQ(fixed->dwProductVersionLS, (parts[2] << 16) | static_cast<DWORD>(wendrake::kBuildNumber));
  EXPECT_EQ(fixed->dwFileVersionMS, fixed->dwProductVersionMS);
  EXPECT_EQ(fixed->dwFileVersionLS, fixed->dwProductVersionLS);

  wchar_t* text = nullptr;
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\StringFileInfo\\080404b0\\ProductVersion", reinterpret_cast<void**>(&text), &length));
  EXPECT_EQ(std::wstring(text), wendrake::kVersionW);
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\StringFileInfo\\080404b0\\ProductName", reinterpret_cast<void**>(&text), &length));
  EXPECT_EQ(std::wstring(text), L"言屿 Wendrake");
}

}  // namespace
