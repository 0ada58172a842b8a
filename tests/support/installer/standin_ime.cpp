// Stand-in for the input-method library, WendrakeIme.dll, in the installer's tests. Never shipped.
// DllRegisterServer writes its own path as the text service's InprocServer32 default value and
// DllUnregisterServer deletes the class key; each then returns the HRESULT given in
// WENDRAKE_STANDIN_REGISTER_HRESULT (hexadecimal), S_OK without it. Built without exports as a second
// variant, and with an import from wendrake_dependency.dll as a third. With WENDRAKE_STANDIN_FAIL_IN
// naming a folder, a copy loaded from that folder (by case-insensitive text) returns E_FAIL from
// DllRegisterServer after writing, so that one version fails where another registers; with
// WENDRAKE_STANDIN_DELETE naming a file, DllRegisterServer deletes it (an upgrade record lost meanwhile).
// Before anything else DllRegisterServer runs the actions in WENDRAKE_STANDIN_REGISTER_ACTIONS
// (standin_actions.h; "{pid}" is its own process id, the installer's); "fail" among them makes it
// return E_FAIL after writing. DllUnregisterServer logs "DllUnregisterServer <its path>" to
// WENDRAKE_STANDIN_LOG (standin_actions.h) and, once the key is gone, runs the actions in
// WENDRAKE_STANDIN_UNREGISTER_ACTIONS ("fail" among them makes it return E_FAIL).

#include <windows.h>

#include <string>

#include "ime/ids.h"
#include "tests/support/installer/standin_actions.h"

namespace {

HMODULE self = nullptr;
std::wstring const class_key = std::wstring(L"Software\\Classes\\CLSID\\") + wendrake::ime::kTextServiceText;

[[maybe_unused]] std::wstring own_path() {
  wchar_t path[MAX_PATH];
  return std::wstring(path, GetModuleFileNameW(self, path, MAX_PATH));
}

[[maybe_unused]] std::wstring own_folder() {
  std::wstring const path = own_path();
  return path.substr(0, path.find_last_of(L'\\'));
}

[[maybe_unused]] HRESULT given_result() {
  wchar_t text[64];
  DWORD const length = GetEnvironmentVariableW(L"WENDRAKE_STANDIN_REGISTER_HRESULT", text, 64);
  if (length == 0 || length >= 64) return S_OK;
  return static_cast<HRESULT>(wcstoul(text, nullptr, 16));
}

}  // namespace

#ifdef STANDIN_DEPENDENCY
extern "C" __declspec(dllimport) int wendrake_dependency();
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) self = instance;
#ifdef STANDIN_DEPENDENCY
  if (reason == DLL_PROCESS_ATTACH && wendrake_dependency() != 1) return FALSE;
#endif
  return TRUE;
}

#ifndef STANDIN_NO_EXPORTS
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllRegisterServer() {
  std::wstring const path = own_path();
  std::wstring const folder = own_folder();
  bool const failed = wendrake::testing::standin::run_actions(wendrake::testing::standin::kRegisterActions, folder,
                                                              GetCurrentProcessId());
  HKEY key = nullptr;
  std::wstring const server = class_key + L"\\InprocServer32";
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, server.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return E_ACCESSDENIED;
  }
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<BYTE const*>(path.c_str()),
                 static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  wchar_t doomed[MAX_PATH];
  DWORD const doomed_length = GetEnvironmentVariableW(L"WENDRAKE_STANDIN_DELETE", doomed, MAX_PATH);
  if (doomed_length > 0 && doomed_length < MAX_PATH) DeleteFileW(doomed);
  wchar_t failing[MAX_PATH];
  DWORD const failing_length = GetEnvironmentVariableW(L"WENDRAKE_STANDIN_FAIL_IN", failing, MAX_PATH);
  if (failed) return E_FAIL;
  if (failing_length > 0 && failing_length < MAX_PATH &&
      CompareStringOrdinal(folder.c_str(), static_cast<int>(folder.size()), failing, static_cast<int>(failing_length),
                           TRUE) == CSTR_EQUAL) {
    return E_FAIL;
  }
  return given_result();
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllUnregisterServer() {
  wchar_t path[MAX_PATH];
  DWORD const length = GetModuleFileNameW(self, path, MAX_PATH);
  std::wstring const image(path, length);
  wendrake::testing::standin::log_call(L"DllUnregisterServer " + image);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, class_key.c_str());
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, class_key.c_str(), KEY_WOW64_64KEY, 0);
  if (wendrake::testing::standin::run_actions(wendrake::testing::standin::kUnregisterActions,
                                              image.substr(0, image.find_last_of(L'\\')), GetCurrentProcessId())) {
    return E_FAIL;
  }
  return given_result();
}
#endif
