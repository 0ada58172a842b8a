#pragma once

// The fixed identifiers of the input method, shared by the library and the installer.

#include <guiddef.h>

#include <array>

namespace wendrake::ime {

namespace detail {

// A GUID as StringFromGUID2 writes it: braces, upper-case hexadecimal, 38 characters and a NUL.
constexpr std::array<wchar_t, 39> GuidText(GUID const& guid) {
  constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  std::array<wchar_t, 39> text{};
  size_t at = 0;
  auto hex = [&](unsigned long long value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) text[at++] = kDigits[(value >> shift) & 0xF];
  };
  text[at++] = L'{';
  hex(guid.Data1, 8);
  text[at++] = L'-';
  hex(guid.Data2, 4);
  text[at++] = L'-';
  hex(guid.Data3, 4);
  text[at++] = L'-';
  for (int i = 0; i < 8; ++i) {
    if (i == 2) text[at++] = L'-';
    hex(guid.Data4[i], 2);
  }
  text[at++] = L'}';
  return text;
}

}  // namespace detail

// COM class of the text service: {56C182AF-3A31-445F-A23A-5E7A1B8A42E7}
inline constexpr GUID kTextService = {0x56c182af, 0x3a31, 0x445f, {0xa2, 0x3a, 0x5e, 0x7a, 0x1b, 0x8a, 0x42, 0xe7}};
namespace detail {
inline constexpr std::array<wchar_t, 39> kTextServiceChars = GuidText(kTextService);
}  // namespace detail
// Its text form, as the registry keys name it.
inline constexpr wchar_t const* kTextServiceText = detail::kTextServiceChars.data();

// TSF language profile (Chinese, PRC): {BA0145B3-B55C-4B01-B73D-A76947B56D52}
inline constexpr GUID kLanguageProfile = {0xba0145b3, 0xb55c, 0x4b01, {0xb7, 0x3d, 0xa7, 0x69, 0x47, 0xb5, 0x6d, 0x52}};

inline constexpr unsigned short kProfileLanguage = 0x0804;

}  // namespace wendrake::ime
