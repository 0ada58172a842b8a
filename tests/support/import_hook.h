#pragma once

// Points a module's import of a function at a replacement, so that a test program can stop or watch
// the module at that call (the installer's stand-ins, the Rime typist).

#include <windows.h>

#include <cstring>

namespace wendrake::testing {

// Replaces every import of `function` by `module`; the first original is kept in `original` when it is
// not null. False when the module imports no such function or the slot cannot be written.
inline bool ReplaceImport(HMODULE module, char const* function, void* replacement, void** original) {
  auto* const base = reinterpret_cast<BYTE*>(module);
  if (!base) return false;
  auto const* const dos = reinterpret_cast<IMAGE_DOS_HEADER const*>(base);
  auto const* const nt = reinterpret_cast<IMAGE_NT_HEADERS const*>(base + dos->e_lfanew);
  IMAGE_DATA_DIRECTORY const& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!imports.VirtualAddress) return false;
  bool replaced = false;
  for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); entry->Name; ++entry) {
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
        base + (entry->OriginalFirstThunk ? entry->OriginalFirstThunk : entry->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto const* const named = reinterpret_cast<IMAGE_IMPORT_BY_NAME const*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<char const*>(named->Name), function) != 0) continue;
      if (reinterpret_cast<void*>(slots->u1.Function) == replacement) return true;
      DWORD protection = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection)) return false;
      if (original && !replaced) *original = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
      replaced = true;
    }
  }
  return replaced;
}

}  // namespace wendrake::testing
