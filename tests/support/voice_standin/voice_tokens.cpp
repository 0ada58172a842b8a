#include "tests/support/voice_standin/voice_tokens.h"

#include <windows.h>

#include <sstream>
#include <string_view>

#include "common/handles.h"

namespace wendrake::testing::voice {

namespace {

constexpr wchar_t kTokens[] = L"SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens";
constexpr wchar_t kTokenPrefix[] = L"WendrakeTest";

bool SetString(HKEY key, wchar_t const* name, std::wstring const& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<BYTE const*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

}  // namespace

// A missing Tokens key means there is nothing to remove. Names are collected first and deleted
// afterwards, because deleting subkeys while enumerating by index shifts the indices and would
// skip entries.
void RemoveTestTokens() {
  common::RegKey tokens;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTokens, 0, KEY_ALL_ACCESS, tokens.put()) != ERROR_SUCCESS) return;
  std::vector<std::wstring> names;
  wchar_t name[256];
  for (DWORD index = 0;; ++index) {
    DWORD length = 256;
    if (RegEnumKeyExW(tokens.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (std::wstring_view(name).starts_with(kTokenPrefix)) names.emplace_back(name);
  }
  for (auto const& each : names) RegDeleteTreeW(tokens.get(), each.c_str());
}

bool AddToken(std::wstring const& name, std::wstring const& language) {
  common::RegKey token;
  // The prefix is added here, which is what lets RemoveTestTokens find the token.
  std::wstring const path = std::wstring(kTokens) + L"\\" + kTokenPrefix + name;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, token.put(), nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  common::RegKey attributes;
  // The default value is the display name. The chain stops at the first failure and leaves a
  // partly written token for RemoveTestTokens to clear.
  return SetString(token.get(), nullptr, name) &&
         SetString(token.get(), L"CLSID", L"{96749377-3391-11D2-9EE3-00C04F797396}") &&
         RegCreateKeyExW(token.get(), L"Attributes", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, attributes.put(),
                         nullptr) == ERROR_SUCCESS &&
         SetString(attributes.get(), L"Language", language);
}

std::vector<std::string> ReadLog(std::wstring const& path) {
  // Shared for writing: the voice may be appending on its speech thread.
  common::FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  std::string bytes;
  char buffer[65536];
  DWORD read = 0;
  while (file && ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
  std::vector<std::string> lines;
  std::istringstream in(bytes);
  // getline drops the newline that each Record line ends with. A last line without a newline is
  // kept as it is.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace wendrake::testing::voice
