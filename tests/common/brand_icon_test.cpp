// The brand icon in each shipped program: icon group 1 with its eight images, and the icon the
// system takes from it at the small and the large size (LoadIconMetric, ExtractIconEx) and at 256
// pixels, each drawn in the accent blue rather than the stock application icon's colours.
#include <gtest/gtest.h>
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/handles.h"

namespace {

struct Program {
  wchar_t const* path;  // beside the test programs
};
constexpr Program kPrograms[] = {{L"Wendrake.exe"}, {L"WendrakeIme.dll"}, {L"installer\\WendrakeSetup.exe"}};

std::wstring Beside(wchar_t const* name) {
  wchar_t module[MAX_PATH]{};
  DWORD const length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring path(module, length);
  path.resize(path.find_last_of(L'\\') + 1);
  return path + name;
}

SIZE IconSize(HICON icon) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return {};
  BITMAP bitmap{};
  GetObjectW(info.hbmMask, sizeof(bitmap), &bitmap);
  SIZE size{bitmap.bmWidth, info.hbmColor ? bitmap.bmHeight : bitmap.bmHeight / 2};
  if (info.hbmColor) DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  return size;
}

// The colour of an icon drawn on white at a point given in hundredths of its size.
COLORREF IconPixel(HICON icon, int size, int xPercent, int yPercent) {
  HDC const screen = GetDC(nullptr);
  HDC const memory = CreateCompatibleDC(screen);
  HBITMAP const bitmap = CreateCompatibleBitmap(screen, size, size);
  HGDIOBJ const old = SelectObject(memory, bitmap);
  RECT const all{0, 0, size, size};
  FillRect(memory, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  DrawIconEx(memory, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL);
  COLORREF const colour = GetPixel(memory, size * xPercent / 100, size * yPercent / 100);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return colour;
}

bool NearAccent(COLORREF colour) {
  return std::abs(GetRValue(colour) - 0x25) <= 12 && std::abs(GetGValue(colour) - 0x5B) <= 12 &&
         std::abs(GetBValue(colour) - 0xDB) <= 12;
}

// The brand icon: accent blue near its lower right corner (85 %), white in the speech bubble.
void ExpectBrand(HICON icon, int size, std::wstring const& what) {
  ASSERT_NE(icon, nullptr) << what;
  SIZE const actual = IconSize(icon);
  EXPECT_EQ(actual.cx, size) << what;
  EXPECT_EQ(actual.cy, size) << what;
  EXPECT_TRUE(NearAccent(IconPixel(icon, size, 85, 85))) << what << ": " << std::hex << IconPixel(icon, size, 85, 85);
  EXPECT_EQ(IconPixel(icon, size, 30, 28), RGB(255, 255, 255)) << what;
}

using LoadIconMetricFunction = HRESULT(WINAPI*)(HINSTANCE, PCWSTR, int, HICON*);

TEST(BrandIcon, EveryProgramCarriesItAsIconGroupOne) {
  HMODULE const controls = LoadLibraryW(L"comctl32.dll");
  ASSERT_NE(controls, nullptr);
  auto const loadMetric =
      reinterpret_cast<LoadIconMetricFunction>(reinterpret_cast<void*>(GetProcAddress(controls, "LoadIconMetric")));
  ASSERT_NE(loadMetric, nullptr);
  int const small = GetSystemMetrics(SM_CXSMICON);
  int const large = GetSystemMetrics(SM_CXICON);

  for (Program const& program : kPrograms) {
    std::wstring const path = Beside(program.path);
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    wendrake::common::ModuleHandle const image(
        LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    ASSERT_TRUE(image);
    HINSTANCE const instance = image.get();

    // Group 1: a GRPICONDIR (reserved, type 1, count) and its eight entries of 14 bytes.
    HRSRC const group = FindResourceW(instance, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
    ASSERT_NE(group, nullptr);
    auto const* directory = static_cast<uint16_t const*>(LockResource(LoadResource(instance, group)));
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(directory[1], 1);
    ASSERT_EQ(directory[2], 8);
    ASSERT_EQ(SizeofResource(instance, group), 6u + 8u * 14u);
    std::vector<int> sizes;
    auto const* entries = reinterpret_cast<uint8_t const*>(directory + 3);
    for (int i = 0; i < 8; ++i) sizes.push_back(entries[i * 14] == 0 ? 256 : entries[i * 14]);
    EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 256}));

    HICON icon = nullptr;
    ASSERT_EQ(loadMetric(instance, MAKEINTRESOURCEW(1), LIM_SMALL, &icon), S_OK);
    ExpectBrand(icon, small, L"LoadIconMetric small");
    DestroyIcon(icon);
    ASSERT_EQ(loadMetric(instance, MAKEINTRESOURCEW(1), LIM_LARGE, &icon), S_OK);
    ExpectBrand(icon, large, L"LoadIconMetric large");
    DestroyIcon(icon);

    icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, 256, 256, LR_DEFAULTCOLOR));
    ExpectBrand(icon, 256, L"the 256-pixel image");
    if (icon) DestroyIcon(icon);

    // What Explorer, the shortcuts and the app list's DisplayIcon take: icon index 0 of the file.
    HICON extractedLarge = nullptr;
    HICON extractedSmall = nullptr;
    EXPECT_EQ(ExtractIconExW(path.c_str(), -1, nullptr, nullptr, 0), 1u) << "one icon group";
    ASSERT_GT(ExtractIconExW(path.c_str(), 0, &extractedLarge, &extractedSmall, 1), 0u);
    ExpectBrand(extractedLarge, large, L"ExtractIconEx large");
    ExpectBrand(extractedSmall, small, L"ExtractIconEx small");
    DestroyIcon(extractedLarge);
    DestroyIcon(extractedSmall);
  }
}

}  // namespace
