#pragma once

// The installer's registry entries: the uninstall entry it writes, the autostart value, and the text
// service's COM registration, which it reads and changes only through the library's own entry points.
// Every key lies under HKEY_LOCAL_MACHINE in the 64-bit view.

#include <windows.h>

#include <filesystem>
#include <string>

#include "ime/ids.h"

namespace wendrake::setup::detail {

inline constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\WendrakeWindowsPreview";
inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t kAutostartValue[] = L"WendrakeLearning";
inline constexpr wchar_t kDisplayName[] = L"言屿";
inline constexpr wchar_t kPublisher[] = L"言屿";
// Software\Classes\CLSID\{text service}\InprocServer32
std::wstring com_key();

// A REG_SZ value of 2 to 32768 bytes, even, ending in its only 0; the text without it. A missing
// value gives "" when allowed. Throws "registry_string".
std::wstring read_registry_string(HKEY key, wchar_t const* name, bool missing_allowed);
// The library registered as the text service's in-process server, empty when the key does not exist.
// Throws "com_registry", "registry_string".
std::filesystem::path current_com_dll();
// The library lies directly in `folder`, is named "WendrakeIme" [0-9A-Za-z_-]* ".dll" and is a plain file.
bool owned_ime_dll(std::filesystem::path const& library, std::filesystem::path const& folder) noexcept;
// Loads the library (dependencies from its own folder and the system's safe folders only) and calls
// DllRegisterServer or DllUnregisterServer: true when that ran and succeeded. `called`, when given,
// is set just before the entry point runs (it was loaded and found).
bool register_dll(std::filesystem::path const& library, bool unregister, bool* called = nullptr) noexcept;
// Writes the uninstall entry of `folder` value by value. Throws "uninstall_registry", "registry_write",
// "uninstall_registry_write".
void record_uninstall(std::filesystem::path const& folder, std::wstring const& version);
// REG_SZ with its terminator; throws "registry_write".
void registry_string(HKEY key, wchar_t const* name, std::wstring const& text);
// True when `subkey` of `root` (64-bit view) is gone, also when it never existed.
bool delete_registry(HKEY root, wchar_t const* subkey) noexcept;

}  // namespace wendrake::setup::detail
