#include "ime/module.h"

#include "common/text.h"

namespace wendrake::ime {

HMODULE g_module = nullptr;
std::atomic<int32_t> g_objects{0};
std::atomic<int32_t> g_server_locks{0};
std::atomic<int32_t> g_workers{0};

namespace {
constexpr DWORD kPathCapacity = 32768;
}

HRESULT CanUnloadNow() noexcept {
  return g_objects.load() == 0 && g_server_locks.load() == 0 && g_workers.load() == 0 ? S_OK : S_FALSE;
}

std::wstring ModulePath() {
  std::wstring path(kPathCapacity, L'\0');
  DWORD length = ::GetModuleFileNameW(g_module, path.data(), kPathCapacity);
  if (length == 0 || length >= kPathCapacity) return {};
  path.resize(length);
  return path;
}

std::wstring ModuleDirectory() {
  std::wstring path = ModulePath();
  size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return {};
  path.resize(separator);
  return path;
}

std::wstring Wide(std::string_view utf8) { return common::utf8_to_wide(utf8).value_or(std::wstring()); }

std::string Utf8(std::wstring_view text) { return common::wide_to_utf8(text).value_or(std::string()); }

}  // namespace wendrake::ime
