#include "tests/support/installer/standin_actions.h"

#include <aclapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstring>
#include <cwchar>
#include <vector>

#include "common/handles.h"
#include "common/text.h"
#include "tests/support/installer/shell_link_file.h"
#include "tests/support/import_hook.h"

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

// --- stop-at, fail-at and windows-shortcut: the installer's imports replaced, so that a call of its
// own stops, fails or is changed at a chosen step.
struct Match {
  char const* function;
  std::wstring text;
  std::wstring signal;  // stop-at: the file made before the call never returns; empty for fail-at
  bool used = false;    // fail-at: only the first matching call fails
};

std::vector<Match>& stops() {
  static std::vector<Match> list;
  return list;
}

std::vector<Match>& failures() {
  static std::vector<Match> list;
  return list;
}

bool windows_shortcuts = false;

bool ends_ignoring_case(wchar_t const* text, std::wstring const& end) {
  if (!text) return false;
  std::wstring const whole(text);
  return end.size() <= whole.size() &&
         CompareStringOrdinal(whole.c_str() + whole.size() - end.size(), static_cast<int>(end.size()), end.c_str(),
                              static_cast<int>(end.size()), TRUE) == CSTR_EQUAL;
}

// Stops at a matching stop-at; true when a matching fail-at makes this call fail.
bool intercept(char const* function, wchar_t const* argument) {
  for (Match const& stop : stops()) {
    if (std::strcmp(stop.function, function) != 0 || !ends_ignoring_case(argument, stop.text)) continue;
    create_empty(stop.signal);
    Sleep(INFINITE);
  }
  for (Match& failure : failures()) {
    if (failure.used || std::strcmp(failure.function, function) != 0 || !ends_ignoring_case(argument, failure.text)) {
      continue;
    }
    failure.used = true;
    return true;
  }
  return false;
}

// The installer's own new shortcut, saved under ".install-<pid>.tmp", rewritten before it is moved into
// place as Windows saves it for a 64-bit program: the target below Program Files kept as
// "%ProgramFiles%\...".
void rewrite_as_windows_saves(wchar_t const* temporary) {
  if (!windows_shortcuts || !temporary || !ends_ignoring_case(temporary, L".tmp") ||
      !std::wcsstr(temporary, L".install-")) {
    return;
  }
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    return;
  }
  std::vector<wchar_t> target(32768, L'\0');
  IPersistFile* file = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    bool const loaded = SUCCEEDED(file->Load(temporary, STGM_READ));
    file->Release();
    if (loaded && SUCCEEDED(link->GetPath(target.data(), static_cast<int>(target.size()), nullptr, SLGP_RAWPATH))) {
      WriteEnvironmentLink(temporary, AsProgramFilesVariable(target.data()));
    }
  }
  link->Release();
}

decltype(&CreateFileW) original_create_file = nullptr;
decltype(&DeleteFileW) original_delete_file = nullptr;
decltype(&MoveFileExW) original_move_file = nullptr;
decltype(&RegCreateKeyExW) original_create_key = nullptr;
decltype(&RegSetValueExW) original_set_value = nullptr;

HANDLE WINAPI hooked_create_file(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD flags, HANDLE model) {
  if (intercept("CreateFileW", name)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return original_create_file(name, access, share, security, disposition, flags, model);
}
BOOL WINAPI hooked_delete_file(LPCWSTR name) {
  if (intercept("DeleteFileW", name)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return original_delete_file(name);
}
BOOL WINAPI hooked_move_file(LPCWSTR from, LPCWSTR to, DWORD flags) {
  if (intercept("MoveFileExW", from)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  rewrite_as_windows_saves(from);
  return original_move_file(from, to, flags);
}
LSTATUS WINAPI hooked_create_key(HKEY key, LPCWSTR subkey, DWORD reserved, LPWSTR kind, DWORD options, REGSAM rights,
                                 const LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
  if (intercept("RegCreateKeyExW", subkey)) return ERROR_ACCESS_DENIED;
  return original_create_key(key, subkey, reserved, kind, options, rights, security, result, disposition);
}
LSTATUS WINAPI hooked_set_value(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, BYTE const* data, DWORD size) {
  if (intercept("RegSetValueExW", name)) return ERROR_ACCESS_DENIED;
  return original_set_value(key, name, reserved, type, data, size);
}

// The installer's import of `function` (one of the five above) pointed at its replacement: the
// function's name, null when it is none of them or the import was not found.
char const* hook(std::wstring const& function) {
  struct Hook {
    wchar_t const* name;
    char const* function;
    void* replacement;
    void** original;
  };
  Hook const hooks[] = {
      {L"CreateFileW", "CreateFileW", reinterpret_cast<void*>(&hooked_create_file),
       reinterpret_cast<void**>(&original_create_file)},
      {L"DeleteFileW", "DeleteFileW", reinterpret_cast<void*>(&hooked_delete_file),
       reinterpret_cast<void**>(&original_delete_file)},
      {L"MoveFileExW", "MoveFileExW", reinterpret_cast<void*>(&hooked_move_file),
       reinterpret_cast<void**>(&original_move_file)},
      {L"RegCreateKeyExW", "RegCreateKeyExW", reinterpret_cast<void*>(&hooked_create_key),
       reinterpret_cast<void**>(&original_create_key)},
      {L"RegSetValueExW", "RegSetValueExW", reinterpret_cast<void*>(&hooked_set_value),
       reinterpret_cast<void**>(&original_set_value)},
  };
  for (Hook const& each : hooks) {
    if (function != each.name) continue;
    // The replaced imports point into this library: it must outlive the installer's FreeLibrary.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(each.replacement), &self);
    bool const replaced = ReplaceImport(GetModuleHandleW(nullptr), each.function, each.replacement, each.original);
    return replaced ? each.function : nullptr;
  }
  return nullptr;
}

// "<function>|<text>" for fail-at, "<function>|<text>|<file>" for stop-at.
void add_match(std::wstring const& argument, bool stop) {
  size_t const first = argument.find(L'|');
  if (first == std::wstring::npos) return;
  size_t const second = argument.find(L'|', first + 1);
  if (stop == (second == std::wstring::npos)) return;
  char const* const name = hook(argument.substr(0, first));
  if (!name) return;
  if (stop) {
    stops().push_back({name, argument.substr(first + 1, second - first - 1), argument.substr(second + 1)});
  } else {
    failures().push_back({name, argument.substr(first + 1), L""});
  }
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
    } else if (verb == L"stop-at" || verb == L"fail-at") {
      add_match(argument, verb == L"stop-at");
    } else if (verb == L"windows-shortcut") {
      windows_shortcuts = hook(L"MoveFileExW") != nullptr;
    }
  }
  return failed;
}

}  // namespace wendrake::testing::standin
