#pragma once

// Library-wide state and the small utilities every part of the input method uses.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace wendrake::ime {

// This library's own handle, stored by DllMain; null in a program that links the library statically,
// where the module functions then answer for the program itself.
extern HMODULE g_module;
// Live COM objects: class factories, text services and edit sessions.
extern std::atomic<int32_t> g_objects;
// Outstanding IClassFactory::LockServer(TRUE) calls.
extern std::atomic<int32_t> g_server_locks;
// Live learning-channel threads.
extern std::atomic<int32_t> g_workers;

// S_OK when no object, server lock or worker is alive, else S_FALSE.
HRESULT CanUnloadNow() noexcept;

// Folder holding this library, without a trailing separator; empty when not available.
std::wstring ModuleDirectory();
// Full path of this library; empty when not available.
std::wstring ModulePath();

// Strict conversions: any invalid sequence gives an empty result, never a replacement character.
std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view text);

// 0 stays S_OK; any other code becomes a failure of facility Win32.
constexpr HRESULT HResultFromWin32(DWORD error) noexcept {
  return error == 0 ? S_OK : static_cast<HRESULT>((error & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000);
}

}  // namespace wendrake::ime
