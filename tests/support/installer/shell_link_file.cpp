#include "tests/support/installer/shell_link_file.h"

#include <shlobj.h>

#include <algorithm>

#include "common/handles.h"

namespace wendrake::testing {
namespace {

constexpr uint32_t kHasLinkInfo = 0x00000002;
constexpr uint32_t kIsUnicode = 0x00000080;
constexpr uint32_t kHasExpString = 0x00000200;
constexpr uint32_t kVolumeIdAndLocalBasePath = 0x00000001;
constexpr uint32_t kEnvironmentBlockSignature = 0xA0000001;
constexpr size_t kBlockTargetChars = 260;

void put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value));
  put16(out, static_cast<uint16_t>(value >> 16));
}

void set32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<uint8_t> ShellLinkBytes(std::string const& raw_target) {
  std::vector<uint8_t> out;
  // ShellLinkHeader: size, the class id 00021401-0000-0000-C000-000000000046, flags, attributes,
  // three times, file size, icon index, show command, hot key and three reserved fields.
  put32(out, 0x4C);
  for (uint8_t byte : {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}) {
    out.push_back(byte);
  }
  put32(out, kHasLinkInfo | kIsUnicode | kHasExpString);
  put32(out, FILE_ATTRIBUTE_ARCHIVE);
  for (int i = 0; i < 6; ++i) put32(out, 0);  // creation, access and write time
  put32(out, 0);                              // file size
  put32(out, 0);                              // icon index
  put32(out, SW_SHOWNORMAL);
  put16(out, 0);
  put16(out, 0);
  put32(out, 0);
  put32(out, 0);

  // LinkInfo: a fixed volume without label, then the local base path and an empty suffix.
  size_t const info = out.size();
  constexpr uint32_t kInfoHeader = 0x1C;
  constexpr uint32_t kVolumeSize = 0x11;
  put32(out, 0);  // LinkInfoSize, set below
  put32(out, kInfoHeader);
  put32(out, kVolumeIdAndLocalBasePath);
  put32(out, kInfoHeader);                // VolumeIDOffset
  put32(out, kInfoHeader + kVolumeSize);  // LocalBasePathOffset
  put32(out, 0);                          // CommonNetworkRelativeLinkOffset
  put32(out, kInfoHeader + kVolumeSize + static_cast<uint32_t>(raw_target.size()) + 1);  // CommonPathSuffixOffset
  put32(out, kVolumeSize);
  put32(out, DRIVE_FIXED);
  put32(out, 0);     // serial number
  put32(out, 0x10);  // VolumeLabelOffset
  out.push_back(0);  // empty label
  out.insert(out.end(), raw_target.begin(), raw_target.end());
  out.push_back(0);
  out.push_back(0);  // empty common path suffix
  set32(out, info, static_cast<uint32_t>(out.size() - info));

  // ExtraData: the EnvironmentVariableDataBlock (the target as ANSI and as UTF-16), then the end.
  put32(out, 0x314);
  put32(out, kEnvironmentBlockSignature);
  std::vector<uint8_t> ansi(kBlockTargetChars, 0);
  std::copy(raw_target.begin(), raw_target.end(), ansi.begin());
  out.insert(out.end(), ansi.begin(), ansi.end());
  for (size_t i = 0; i < kBlockTargetChars; ++i) put16(out, i < raw_target.size() ? static_cast<uint8_t>(raw_target[i]) : 0);
  put32(out, 0);
  return out;
}

std::wstring AsProgramFilesVariable(std::wstring const& target) {
  common::CoTaskPointer<wchar_t*> folder;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, folder.put()))) return target;
  std::wstring const prefix = std::wstring(folder.get()) + L"\\";
  if (target.size() <= prefix.size() ||
      CompareStringOrdinal(target.c_str(), static_cast<int>(prefix.size()), prefix.c_str(), static_cast<int>(prefix.size()),
                           TRUE) != CSTR_EQUAL) {
    return target;
  }
  return L"%ProgramFiles%\\" + target.substr(prefix.size());
}

bool WriteEnvironmentLink(std::wstring const& path, std::wstring const& raw_target) {
  std::string ascii;
  for (wchar_t c : raw_target) {
    if (c == 0 || c > 0x7F) return false;
    ascii.push_back(static_cast<char>(c));
  }
  if (ascii.size() >= kBlockTargetChars) return false;
  std::vector<uint8_t> const bytes = ShellLinkBytes(ascii);
  common::FileHandle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  return file && WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

}  // namespace wendrake::testing
