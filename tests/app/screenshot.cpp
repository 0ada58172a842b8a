#include "tests/app/screenshot.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace wendrake::tests {

namespace {

uint32_t Crc(uint8_t const* data, size_t size, uint32_t crc = 0) {
  static std::array<uint32_t, 256> const table = [] {
    std::array<uint32_t, 256> made{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      made[n] = c;
    }
    return made;
  }();
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void Big(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void Chunk(std::vector<uint8_t>& out, char const (&type)[5], std::vector<uint8_t> const& data) {
  Big(out, static_cast<uint32_t>(data.size()));
  size_t const start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  Big(out, Crc(out.data() + start, out.size() - start));
}

// A zlib stream of stored (uncompressed) blocks: a viewer needs nothing more.
std::vector<uint8_t> Stored(std::vector<uint8_t> const& raw) {
  std::vector<uint8_t> out{0x78, 0x01};
  size_t offset = 0;
  do {
    size_t const length = std::min<size_t>(65535, raw.size() - offset);
    out.push_back(offset + length == raw.size() ? 1 : 0);
    out.push_back(static_cast<uint8_t>(length));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(~length));
    out.push_back(static_cast<uint8_t>(~length >> 8));
    out.insert(out.end(), raw.begin() + static_cast<ptrdiff_t>(offset),
               raw.begin() + static_cast<ptrdiff_t>(offset + length));
    offset += length;
  } while (offset < raw.size());
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  Big(out, (b << 16) | a);
  return out;
}

}  // namespace

std::vector<uint32_t> ScreenPixels(RECT const& rect) {
  int const width = rect.right - rect.left;
  int const height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return {};
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
  HDC const screen = GetDC(nullptr);
  HDC const memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB};
  void* bits = nullptr;
  HBITMAP const bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool read = false;
  if (bitmap) {
    HGDIOBJ const old = SelectObject(memory, bitmap);
    read = BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY) != FALSE;
    GdiFlush();
    if (read) memcpy(pixels.data(), bits, pixels.size() * 4);
    SelectObject(memory, old);
    DeleteObject(bitmap);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  if (!read) pixels.clear();
  return pixels;
}

bool SaveScreenshot(HWND window, std::wstring const& test, std::wstring const& state, UINT dpi) {
  RECT rect{};
  if (!GetWindowRect(window, &rect)) return false;
  int const width = rect.right - rect.left;
  int const height = rect.bottom - rect.top;
  std::vector<uint32_t> const pixels = ScreenPixels(rect);
  if (pixels.empty()) return false;

  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(height) * (1 + width * 3));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < width; ++x) {
      uint32_t const p = pixels[static_cast<size_t>(y) * width + x];
      raw.push_back(static_cast<uint8_t>(p >> 16));
      raw.push_back(static_cast<uint8_t>(p >> 8));
      raw.push_back(static_cast<uint8_t>(p));
    }
  }
  std::vector<uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  Big(header, static_cast<uint32_t>(width));
  Big(header, static_cast<uint32_t>(height));
  header.insert(header.end(), {8, 2, 0, 0, 0});
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", Stored(raw));
  Chunk(png, "IEND", {});

  wchar_t module[MAX_PATH]{};
  DWORD const length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  std::wstring folder(module, length);
  folder.resize(folder.find_last_of(L'\\') + 1);
  folder += L"screens";
  CreateDirectoryW(folder.c_str(), nullptr);
  folder += L"\\" + test;
  CreateDirectoryW(folder.c_str(), nullptr);
  std::wstring const path = folder + L"\\" + state + L"-" + std::to_wstring(dpi) + L".png";
  std::ofstream file(path.c_str(), std::ios::binary);
  file.write(reinterpret_cast<char const*>(png.data()), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(file);
}

}  // namespace wendrake::tests
