#include "tests/support/installer/standin_actions.h"

#include <aclapi.h>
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

// The key's access list, handed to `change`, which returns the new list to set (LocalAlloc'ed) or null.
template <typename Change>
bool change_access_list(std::wstring const& subkey, Change&& change) {
  common::RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, READ_CONTROL | WRITE_DAC | KEY_WOW64_64KEY, key.put()) !=
      ERROR_SUCCESS) {
    return false;
  }
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(key.get(), SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  common::LocalPointer<void*> owned_descriptor(descriptor);
  PACL const changed = change(list);
  if (!changed) return false;
  common::LocalPointer<void*> owned_list(changed);
  return SetSecurityInfo(key.get(), SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, changed, nullptr) ==
         ERROR_SUCCESS;
}

}  // namespace

bool deny_key(std::wstring const& subkey, DWORD rights) {
  return change_access_list(subkey, [&](PACL list) -> PACL {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) return nullptr;
    EXPLICIT_ACCESSW entry{};
    entry.grfAccessPermissions = rights;
    entry.grfAccessMode = DENY_ACCESS;
    entry.grfInheritance = NO_INHERITANCE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entry.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
    PACL changed = nullptr;
    DWORD const made = SetEntriesInAclW(1, &entry, list, &changed);
    FreeSid(everyone);
    return made == ERROR_SUCCESS ? changed : nullptr;
  });
}

bool undeny_key(std::wstring const& subkey) {
  return change_access_list(subkey, [](PACL list) -> PACL {
    DWORD const size = list ? list->AclSize : sizeof(ACL);
    common::LocalPointer<PACL> changed(static_cast<PACL>(LocalAlloc(LMEM_FIXED, size)));
    if (!changed || !InitializeAcl(changed.get(), size, ACL_REVISION)) return nullptr;
    for (DWORD i = 0; list && i < list->AceCount; ++i) {
      ACE_HEADER* entry = nullptr;
      if (!GetAce(list, i, reinterpret_cast<void**>(&entry))) return nullptr;
      if (entry->AceType == ACCESS_DENIED_ACE_TYPE) continue;
      if (!AddAce(changed.get(), list->AclRevision, MAXDWORD, entry, entry->AceSize)) return nullptr;
    }
    return changed.release();
  });
}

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
  bool skipping = false;  // in a section of another folder, or of a "once" already done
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
      skipping = argument != L"*" && CompareStringOrdinal(folder.c_str(), -1, argument.c_str(), -1, TRUE) != CSTR_EQUAL;
    } else if (skipping) {
      continue;
    } else if (verb == L"once") {
      skipping = exists(argument);
      if (!skipping) create_empty(argument);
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
    } else if (verb == L"move") {
      size_t const bar = argument.find(L'|');
      if (bar != std::wstring::npos) {
        MoveFileExW(argument.substr(0, bar).c_str(), argument.substr(bar + 1).c_str(), MOVEFILE_REPLACE_EXISTING);
      }
    } else if (verb == L"delete") {
      DeleteFileW(argument.c_str());
    } else if (verb == L"hold") {
      HANDLE const file = CreateFileW(argument.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) held_files().push_back(file);
    } else if (verb == L"create-key") {
      common::RegKey key;
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, argument.c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, key.put(),
                      nullptr);
    } else if (verb == L"deny-key") {
      deny_key(argument, KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
    } else if (verb == L"undeny-key") {
      undeny_key(argument);
    }
  }
  return failed;
}

}  // namespace wendrake::testing::standin
