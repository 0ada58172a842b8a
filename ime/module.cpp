#include "ime/module.h"

#include <climits>
#include <vector>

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

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  int size = static_cast<int>(utf8.size());
  int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring text(static_cast<size_t>(length), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, text.data(), length) != length)
    return {};
  return text;
}

std::string Utf8(std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  int size = static_cast<int>(text.size());
  int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string utf8(static_cast<size_t>(length), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, utf8.data(), length, nullptr,
                            nullptr) != length)
    return {};
  return utf8;
}

}  // namespace wendrake::ime
