#pragma once

// What the installer's tests share: where the stand-ins are, copies of them in scratch folders, the
// stand-ins' run log and the machine registry keys the tests write.

#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/com_ptr.h"
#include "common/handles.h"
#include "common/text.h"
#include "ime/ids.h"
#include "tests/support/test_support.h"

namespace wendrake::testing::setup {

inline std::string const kMarker = "WENDRAKE-WINDOWS-PREVIEW-1\n";
inline std::wstring const kClassKey = std::wstring(L"Software\\Classes\\CLSID\\") + ime::kTextServiceText;

// The failure code that `call` throws, empty when it returns.
std::string Code(auto&& call) {
  try {
    call();
  } catch (std::runtime_error const& error) {
    return error.what();
  }
  return "";
}

// Writes a shell link whose target is `target`, as written (the calling thread is in a COM apartment).
inline void MakeShortcut(std::wstring const& shortcut, std::wstring const& target) {
  common::ComPtr<IShellLinkW> link;
  ASSERT_HRESULT_SUCCEEDED(
      CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void()));
  ASSERT_HRESULT_SUCCEEDED(link->SetPath(target.c_str()));
  common::ComPtr<IPersistFile> file = link.try_query<IPersistFile>();
  ASSERT_TRUE(file);
  ASSERT_HRESULT_SUCCEEDED(file->Save(shortcut.c_str(), TRUE));
}

inline std::wstring InstallerBin() { return ProgramDirectory() + L"\\installer"; }
inline std::wstring StandIn(std::wstring const& name) { return InstallerBin() + L"\\standins\\" + name; }

inline void CopyInto(std::wstring const& source, std::wstring const& target) {
  if (!CopyFileW(source.c_str(), target.c_str(), FALSE)) throw std::runtime_error("copy failed");
}

inline void WriteText(std::wstring const& path, std::string const& text) {
  WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// One line of the stand-in companion's log: process id, command line, current folder.
struct LoggedRun {
  DWORD process_id = 0;
  std::wstring command_line;
  std::wstring folder;
};

inline std::vector<LoggedRun> ReadRuns(std::wstring const& log) {
  std::vector<LoggedRun> runs;
  if (GetFileAttributesW(log.c_str()) == INVALID_FILE_ATTRIBUTES) return runs;
  std::vector<uint8_t> const bytes = ReadBytes(log);
  std::wstring const text = common::utf8_to_wide(std::string(bytes.begin(), bytes.end())).value_or(L"");
  size_t start = 0;
  while (start < text.size()) {
    size_t const end = text.find(L'\n', start);
    std::wstring const line = text.substr(start, end - start);
    start = end == std::wstring::npos ? text.size() : end + 1;
    size_t const first = line.find(L'\t');
    size_t const second = line.rfind(L'\t');
    if (first == std::wstring::npos || second == first) continue;
    runs.push_back({static_cast<DWORD>(std::stoul(line.substr(0, first))), line.substr(first + 1, second - first - 1),
                    line.substr(second + 1)});
  }
  return runs;
}

// Deletes HKLM\`subkey` (64-bit view) with everything below it.
inline void DeleteMachineKey(std::wstring const& subkey) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, subkey.c_str());
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), KEY_WOW64_64KEY, 0);
}

inline common::RegKey CreateMachineKey(std::wstring const& subkey) {
  common::RegKey key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                      key.put(), nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("key not created");
  }
  return key;
}

}  // namespace wendrake::testing::setup
