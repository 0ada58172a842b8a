#include "setup/registry.h"

#include <stdexcept>
#include <vector>

#include "common/handles.h"
#include "setup/files.h"

namespace wendrake::setup::detail {
namespace fs = std::filesystem;
using common::RegKey;

namespace {

constexpr DWORD kMaxStringBytes = 32768;
constexpr wchar_t kImePrefix[] = L"WendrakeIme";
constexpr wchar_t kImeSuffix[] = L".dll";

bool equal_ignoring_case(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool ime_name_char(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_' || c == L'-';
}

void registry_dword(HKEY key, wchar_t const* name, DWORD value) {
  if (RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<BYTE const*>(&value), sizeof value) != ERROR_SUCCESS) {
    throw std::runtime_error("uninstall_registry_write");
  }
}

}  // namespace

std::wstring com_key() {
  return std::wstring(L"Software\\Classes\\CLSID\\") + ime::kTextServiceText + L"\\InprocServer32";
}

std::wstring read_registry_string(HKEY key, wchar_t const* name, bool missing_allowed) {
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND && missing_allowed) return {};
  if (status != ERROR_SUCCESS || type != REG_SZ || size < 2 || size > kMaxStringBytes || size % 2 != 0) {
    throw std::runtime_error("registry_string");
  }
  std::vector<wchar_t> text(size / 2, L'\0');
  DWORD again_type = 0;
  DWORD again_size = size;
  status = RegQueryValueExW(key, name, nullptr, &again_type, reinterpret_cast<BYTE*>(text.data()), &again_size);
  if (status != ERROR_SUCCESS || again_type != REG_SZ || again_size != size) throw std::runtime_error("registry_string");
  if (text.back() != L'\0') throw std::runtime_error("registry_string");
  std::wstring result(text.data(), text.size() - 1);
  if (result.find(L'\0') != std::wstring::npos) throw std::runtime_error("registry_string");
  return result;
}

fs::path current_com_dll() {
  RegKey key;
  LSTATUS const status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, com_key().c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put());
  if (status == ERROR_FILE_NOT_FOUND) return {};
  if (status != ERROR_SUCCESS) throw std::runtime_error("com_registry");
  return fs::path(read_registry_string(key.get(), nullptr, false));
}

bool owned_ime_dll(fs::path const& library, fs::path const& folder) noexcept {
  try {
    if (!same_path(library.parent_path(), folder)) return false;
    std::wstring const name = library.filename().native();
    size_t const prefix = std::size(kImePrefix) - 1;
    size_t const suffix = std::size(kImeSuffix) - 1;
    if (name.size() < prefix + suffix) return false;
    if (!equal_ignoring_case(std::wstring_view(name).substr(0, prefix), kImePrefix) ||
        !equal_ignoring_case(std::wstring_view(name).substr(name.size() - suffix), kImeSuffix)) {
      return false;
    }
    for (size_t i = prefix; i < name.size() - suffix; ++i) {
      if (!ime_name_char(name[i])) return false;
    }
    return is_plain_file(library);
  } catch (...) {
    return false;
  }
}

bool register_dll(fs::path const& library, bool unregister, bool* called) noexcept {
  try {
    common::ModuleHandle module(
        LoadLibraryExW(library.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
    if (!module) return false;
    using EntryPoint = HRESULT(STDAPICALLTYPE*)();
    auto const entry = reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(
        GetProcAddress(module.get(), unregister ? "DllUnregisterServer" : "DllRegisterServer")));
    if (!entry) return false;
    if (called) *called = true;
    return SUCCEEDED(entry());
  } catch (...) {
    return false;
  }
}

void record_uninstall(fs::path const& folder, std::wstring const& version) {
  RegKey key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE | KEY_WOW64_64KEY, nullptr, key.put(), nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("uninstall_registry");
  }
  registry_string(key.get(), L"DisplayName", kDisplayName);
  registry_string(key.get(), L"DisplayVersion", version);
  registry_string(key.get(), L"Publisher", kPublisher);
  registry_string(key.get(), L"InstallLocation", folder.native());
  registry_string(key.get(), L"DisplayIcon", L"\"" + (folder / kCompanionExe).native() + L"\",0");
  registry_string(key.get(), L"UninstallString", L"\"" + (folder / kSetupExe).native() + L"\" --uninstall");
  registry_dword(key.get(), L"NoModify", 1);
  registry_dword(key.get(), L"NoRepair", 1);
}

void registry_string(HKEY key, wchar_t const* name, std::wstring const& text) {
  DWORD const bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  if (RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<BYTE const*>(text.c_str()), bytes) != ERROR_SUCCESS) {
    throw std::runtime_error("registry_write");
  }
}

bool delete_registry(HKEY root, wchar_t const* subkey) noexcept {
  RegKey key;
  // RegDeleteTreeW needs these rights on the key it empties; KEY_WRITE alone is refused with error 5.
  LSTATUS status = RegOpenKeyExW(root, subkey, 0,
                                 DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY,
                                 key.put());
  if (status != ERROR_SUCCESS) return status == ERROR_FILE_NOT_FOUND;
  if (RegDeleteTreeW(key.get(), nullptr) != ERROR_SUCCESS) return false;
  key.reset();
  status = RegDeleteKeyExW(root, subkey, KEY_WOW64_64KEY, 0);
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

}  // namespace wendrake::setup::detail
