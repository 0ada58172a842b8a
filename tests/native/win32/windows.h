#pragma once

// A stand-in for the few Win32 names that the glossary reader and the shared handle owners use, so
// that they build for the build machine under AddressSanitizer and UBSan. Written from what that code
// expects of them, not from any Windows header; win32_stand_in.cpp implements the calls the reader
// makes over POSIX files. A mapped view is a heap block of exactly the file's size, so a read past the
// end of the file is caught (a real view is padded to a whole page, which hides it).

#include <cstddef>
#include <cstdint>

using BOOL = int;
using BYTE = unsigned char;
using DWORD = std::uint32_t;
using LONGLONG = std::int64_t;
using HANDLE = void*;
using HMODULE = void*;
using HKEY = void*;
using HWND = void*;
using HGDIOBJ = void*;
using HLOCAL = void*;
using HGLOBAL = void*;
using HHOOK = void*;
using LPCVOID = void const*;
using LPVOID = void*;

union LARGE_INTEGER {
  LONGLONG QuadPart;
};

#define WINAPI
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD FILE_SHARE_READ = 0x1u;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4u;
inline constexpr DWORD OPEN_EXISTING = 3u;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000u;
inline constexpr DWORD PAGE_READONLY = 0x2u;
inline constexpr DWORD FILE_MAP_READ = 0x4u;

// What the reader calls; the stand-in supports exactly these arguments.
HANDLE CreateFileW(wchar_t const* path, DWORD access, DWORD share, void* security, DWORD disposition, DWORD flags,
                   HANDLE templateFile);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
HANDLE CreateFileMappingW(HANDLE file, void* security, DWORD protection, DWORD sizeHigh, DWORD sizeLow,
                          wchar_t const* name);
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, std::size_t size);
BOOL UnmapViewOfFile(LPCVOID view);
BOOL CloseHandle(HANDLE handle);

// Named by the shared handle owners but never called by the reader: declared only.
BOOL FreeLibrary(HMODULE module);
long RegCloseKey(HKEY key);
BOOL DestroyWindow(HWND window);
BOOL DeleteObject(HGDIOBJ object);
BOOL FindClose(HANDLE search);
HLOCAL LocalFree(HLOCAL memory);
HGLOBAL GlobalFree(HGLOBAL memory);
BOOL UnhookWindowsHookEx(HHOOK hook);
