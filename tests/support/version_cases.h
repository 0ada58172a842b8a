#pragma once

// The version strings that both version parsers must decide alike: the release manager's (UTF-8) and
// the installer's (UTF-16). No Windows header: the native sanitizer build uses it too.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace wendrake::testing {

struct VersionCase {
  std::string_view text;  // UTF-8
  bool valid;
  std::array<uint32_t, 4> parts;
};

using namespace std::string_view_literals;

inline constexpr VersionCase kVersionCases[] = {
    {"0.1.3"sv, true, {0, 1, 3, 1000000}},
    {"0.1.3-preview.2"sv, true, {0, 1, 3, 2}},
    {"999999.999999.999999-preview.999999"sv, true, {999999, 999999, 999999, 999999}},
    {"000000.0.00"sv, true, {0, 0, 0, 1000000}},
    {"01.002.0003-preview.000004"sv, true, {1, 2, 3, 4}},
    {"1000000.0.0"sv, false, {}},
    {"1234567.0.0"sv, false, {}},
    {"0.1000000.0"sv, false, {}},
    {"0.0.1000000"sv, false, {}},
    {"0.0.0-preview.1000000"sv, false, {}},
    {""sv, false, {}},
    {"0..3"sv, false, {}},
    {".1.3"sv, false, {}},
    {"0.1.3."sv, false, {}},
    {"0.1."sv, false, {}},
    {"0.1"sv, false, {}},
    {"1.2"sv, false, {}},
    {"0.1.3.4"sv, false, {}},
    {"0.1.3-Preview.2"sv, false, {}},
    {"0.1.3-PREVIEW.2"sv, false, {}},
    {"0.1.3-preview."sv, false, {}},
    {"0.1.3-preview"sv, false, {}},
    {"0.1.3-preview.2x"sv, false, {}},
    {"0.1.3-preview.2.1"sv, false, {}},
    {"1.2.3-beta.1"sv, false, {}},
    {" 0.1.3"sv, false, {}},
    {"0.1.3 "sv, false, {}},
    {"0.1.3\n"sv, false, {}},
    {"+0.1.3"sv, false, {}},
    {"-0.1.3"sv, false, {}},
    {"0.\xEF\xBC\x91.3"sv, false, {}},  // full-width digit one
    {"0.\xD9\xA1.3"sv, false, {}},      // Arabic-Indic digit one
    {"0.1.3\0"sv, false, {}},
};

// The case's text as UTF-16 units (every case is strict UTF-8 in the basic plane).
inline std::wstring WideVersion(std::string_view text) {
  std::wstring wide;
  char32_t c = 0;
  for (size_t i = 0, n = 0; i < text.size(); i += n) {
    n = common::decode_utf8(text, i, c);
    if (n == 0) break;
    wide += static_cast<wchar_t>(c);
  }
  return wide;
}

}  // namespace wendrake::testing
