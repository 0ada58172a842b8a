// The built WendrakeIme.dll as its callers see it: exports and version resource.
#include <windows.h>

#include <gtest/gtest.h>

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
