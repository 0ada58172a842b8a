#pragma once

#include <windows.h>
#include <objbase.h>

#include <utility>

namespace wendrake::common {

// One owner for every kind of Win32 handle: Traits names the handle type, its invalid value and how
// it is closed.
template <typename Traits>
class UniqueHandle {
 public:
  using pointer = typename Traits::pointer;

  UniqueHandle() noexcept = default;
  explicit UniqueHandle(pointer value) noexcept : value_(value) {}
  UniqueHandle(UniqueHandle const&) = delete;
  UniqueHandle& operator=(UniqueHandle const&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  pointer get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Traits::invalid(); }

  // Closes what is held, then hands out the slot for an API to fill.
  pointer* put() noexcept {
    reset();
    return &value_;
  }
  // Gives up ownership without closing.
  pointer release() noexcept { return std::exchange(value_, Traits::invalid()); }
  void reset(pointer value = Traits::invalid()) noexcept {
    pointer old = std::exchange(value_, value);
    if (old != Traits::invalid()) Traits::close(old);
  }

 private:
  pointer value_ = Traits::invalid();
};

namespace handle_traits {

struct Kernel {
  using pointer = HANDLE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer value) noexcept { ::CloseHandle(value); }
};
// CreateFileW and CreateNamedPipeW report failure as INVALID_HANDLE_VALUE.
struct File {
  using pointer = HANDLE;
  static pointer invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(pointer value) noexcept {
    if (value) ::CloseHandle(value);
  }
};
struct Module {
  using pointer = HMODULE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer value) noexcept { ::FreeLibrary(value); }
};
struct RegistryKey {
  using pointer = HKEY;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer value) noexcept { ::RegCloseKey(value); }
};
struct View {
  using pointer = void const*;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer value) noexcept { ::UnmapViewOfFile(value); }
};
struct Window {
  using pointer = HWND;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer value) noexcept { ::DestroyWindow(value); }
};
// FindFirstFileW reports failure as INVALID_HANDLE_VALUE.
struct Find {
  using pointer = HANDLE;
  static pointer invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(pointer value) noexcept {
    if (value) ::FindClose(value);
  }
};
struct GdiObject {
  using pointer = HGDIOBJ;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer value) noexcept { ::DeleteObject(value); }
};

struct WindowsHook {
  using pointer = HHOOK;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer value) noexcept { ::UnhookWindowsHookEx(value); }
};

// Movable memory for the clipboard, until SetClipboardData takes it.
struct Global {
  using pointer = HGLOBAL;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer value) noexcept { ::GlobalFree(value); }
};

// Memory that an API hands out for LocalFree (SID strings, security descriptors).
template <typename T>
struct Local {
  using pointer = T;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer value) noexcept { ::LocalFree(value); }
};
// Memory that an API hands out for CoTaskMemFree (known-folder paths).
template <typename T>
struct CoTaskMemory {
  using pointer = T;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer value) noexcept { ::CoTaskMemFree(value); }
};

}  // namespace handle_traits

using KernelHandle = UniqueHandle<handle_traits::Kernel>;  // events, mutexes, threads, processes, tokens, mappings
using EventHandle = KernelHandle;
using MutexHandle = KernelHandle;
using MappingHandle = KernelHandle;
using FileHandle = UniqueHandle<handle_traits::File>;
using ModuleHandle = UniqueHandle<handle_traits::Module>;
using RegKey = UniqueHandle<handle_traits::RegistryKey>;
using MappingView = UniqueHandle<handle_traits::View>;
using WindowHandle = UniqueHandle<handle_traits::Window>;
using GdiHandle = UniqueHandle<handle_traits::GdiObject>;
using FindHandle = UniqueHandle<handle_traits::Find>;
using GlobalMemory = UniqueHandle<handle_traits::Global>;
using HookHandle = UniqueHandle<handle_traits::WindowsHook>;
template <typename T>
using LocalPointer = UniqueHandle<handle_traits::Local<T>>;
template <typename T>
using CoTaskPointer = UniqueHandle<handle_traits::CoTaskMemory<T>>;

}  // namespace wendrake::common
