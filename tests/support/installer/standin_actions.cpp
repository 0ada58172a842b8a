#include "tests/support/installer/standin_actions.h"

#include <shlobj.h>
#include <shobjidl.h>

#include <vector>

#include "common/handles.h"
#include "common/text.h"

namespace wendrake::testing::standin {
namespace {

// Handles of "hold", kept open until the process ends.
std::vector<HANDLE>& held_files() {
  static std::vector<HANDLE> files;
  return files;
}

void create_empty(std::wstring const& path) {
  common::FileHandle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool exists(std::wstring const& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void write_link(std::wstring const& shortcut, std::wstring const& target) {
  HRESULT const initialized = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* link = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link)))) {
    IPersistFile* file = nullptr;
    if (SUCCEEDED(link->SetPath(target.c_str())) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      file->Save(shortcut.c_str(), TRUE);
      file->Release();
    }
    link->Release();
  }
  if (SUCCEEDED(initialized)) CoUninitialize();
}

}  // namespace

std::wstring environment(wchar_t const* name) {
  std::vector<wchar_t> buffer(32768);
  DWORD const length = GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
  return length > 0 && length < buffer.size() ? std::wstring(buffer.data(), length) : std::wstring();
}

void log_call(std::wstring const& what) {
  std::wstring const log = environment(L"WENDRAKE_STANDIN_LOG");
  if (log.empty()) return;
  wchar_t folder[32768];
  DWORD const length = GetCurrentDirectoryW(32768, folder);
  std::wstring const line =
      std::to_wstring(GetCurrentProcessId()) + L"\t" + what + L"\t" + std::wstring(folder, length) + L"\n";
  std::string const bytes = common::wide_to_utf8(line).value_or("?\n");
  common::FileHandle file(CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (file) WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

bool run_actions(wchar_t const* variable, std::wstring const& folder, DWORD installer_pid) {
  std::wstring const text = environment(variable);
  bool failed = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t const end = text.find(L';', start);
    std::wstring const action = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    start = end == std::wstring::npos ? text.size() : end + 1;
    size_t const colon = action.find(L':');
    std::wstring const verb = action.substr(0, colon);
    std::wstring argument = colon == std::wstring::npos ? L"" : action.substr(colon + 1);
    for (size_t at = argument.find(L"{pid}"); at != std::wstring::npos; at = argument.find(L"{pid}")) {
      argument.replace(at, 5, std::to_wstring(installer_pid));
    }
    if (verb == L"in") {
      if (CompareStringOrdinal(folder.c_str(), -1, argument.c_str(), -1, TRUE) != CSTR_EQUAL) break;
    } else if (verb == L"once") {
      if (exists(argument)) break;
      create_empty(argument);
    } else if (verb == L"signal" || verb == L"create") {
      create_empty(argument);
    } else if (verb == L"wait") {
      for (int waited = 0; !exists(argument) && waited < 120000; waited += 20) Sleep(20);
    } else if (verb == L"fail") {
      failed = true;
    } else if (verb == L"crash") {
      TerminateProcess(GetCurrentProcess(), 0xC0000005);
    } else if (verb == L"mkdir") {
      CreateDirectoryW(argument.c_str(), nullptr);
    } else if (verb == L"link") {
      size_t const bar = argument.find(L'|');
      write_link(argument.substr(0, bar), bar == std::wstring::npos ? L"" : argument.substr(bar + 1));
    } else if (verb == L"delete") {
      DeleteFileW(argument.c_str());
    } else if (verb == L"hold") {
      HANDLE const file = CreateFileW(argument.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) held_files().push_back(file);
    }
  }
  return failed;
}

}  // namespace wendrake::testing::standin
