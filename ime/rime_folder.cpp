#include "ime/rime_folder.h"

#include <windows.h>

namespace wendrake::ime {
namespace {

// Every character exactly, or nothing: a best-fit or default character would name another folder.
std::string Ansi(const std::wstring& text)
{
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  // With the UTF-8 code page (a Windows option), narrow paths are UTF-8; that code page takes neither
  // best-fit flags nor a default-character report.
  const bool utf8 = GetACP() == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL lossy = FALSE;
  const int size = WideCharToMultiByte(CP_ACP, flags, text.data(), length, nullptr, 0, nullptr,
                                       utf8 ? nullptr : &lossy);
  if (size <= 0 || lossy) return {};
  std::string result(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(CP_ACP, flags, text.data(), length, result.data(), size, nullptr,
                          utf8 ? nullptr : &lossy) != size ||
      lossy) {
    return {};
  }
  return result;
}

std::string AsciiShortName(const std::wstring& folder)
{
  const DWORD size = GetShortPathNameW(folder.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  const DWORD length = GetShortPathNameW(folder.c_str(), name.data(), size);
  if (length == 0 || length >= size) return {};
  std::string ascii;
  for (DWORD i = 0; i < length; ++i) {
    if (name[i] < 0x20 || name[i] > 0x7E) return {};
    ascii.push_back(static_cast<char>(name[i]));
  }
  return ascii;
}

}  // namespace

std::string RimeFolder(const std::wstring& folder)
{
  std::string path = Ansi(folder);
  return path.empty() ? AsciiShortName(folder) : path;
}

}  // namespace wendrake::ime
