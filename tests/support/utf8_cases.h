#pragma once

// The strict UTF-8 cases that every checker of the system must decide alike. The decoder's own suite
// runs them all; a suite of a caller keeps one row that shows its entry point uses the decoder.
// No Windows header: the native sanitizer build uses it too.

#include <string_view>

namespace wendrake::testing {

struct Utf8Case {
  char const* name;
  std::string_view bytes;
  bool wellFormed;              // RFC 3629; the system's strict checks also refuse a NUL byte
  std::u32string_view points;   // the code points when well formed
};

using namespace std::string_view_literals;

inline constexpr Utf8Case kUtf8Cases[] = {
    {"Empty", ""sv, true, U""sv},
    {"Ascii", "a~"sv, true, U"a~"sv},
    {"Nul", "a\0b"sv, true, U"a\0b"sv},
    {"Delete", "\x7F"sv, true, U"\x7F"sv},
    {"TwoByteLowest", "\xC2\x80"sv, true, U"\x80"sv},
    {"TwoByteHighest", "\xDF\xBF"sv, true, U"\x7FF"sv},
    {"ThreeByteLowest", "\xE0\xA0\x80"sv, true, U"\x800"sv},
    {"Han", "\xE4\xB8\xAD"sv, true, U"\x4E2D"sv},
    {"BelowSurrogates", "\xED\x9F\xBF"sv, true, U"\xD7FF"sv},
    {"AboveSurrogates", "\xEE\x80\x80"sv, true, U"\xE000"sv},
    {"FourByteLowest", "\xF0\x90\x80\x80"sv, true, U"\x10000"sv},
    {"Highest", "\xF4\x8F\xBF\xBF"sv, true, U"\x10FFFF"sv},
    {"OverlongNul", "\xC0\x80"sv, false, U""sv},
    {"OverlongTwoByte", "\xC1\xBF"sv, false, U""sv},
    {"OverlongThreeByte", "\xE0\x9F\xBF"sv, false, U""sv},
    {"OverlongFourByte", "\xF0\x8F\xBF\xBF"sv, false, U""sv},
    {"FirstSurrogate", "a\xED\xA0\x80"sv, false, U""sv},
    {"LastSurrogate", "\xED\xBF\xBF"sv, false, U""sv},
    {"AboveMaximum", "\xF4\x90\x80\x80"sv, false, U""sv},
    {"LeadF5", "\xF5\x80\x80\x80"sv, false, U""sv},
    {"LeadFF", "\xFF"sv, false, U""sv},
    {"LoneContinuation", "\x80"sv, false, U""sv},
    {"LastContinuation", "\xBF"sv, false, U""sv},
    {"CutAtEnd", "a\xE4"sv, false, U""sv},
    {"CutTwoOfThree", "\xE4\xB8"sv, false, U""sv},
    {"AsciiForContinuation", "\xE4\xB8\x41"sv, false, U""sv},
    {"LeadForContinuation", "\xC2\xC2\x80"sv, false, U""sv},
};

// Whether the system's strict checks accept the case: well formed and no NUL byte.
constexpr bool StrictlyValid(Utf8Case const& c) { return c.wellFormed && c.bytes.find('\0') == std::string_view::npos; }

}  // namespace wendrake::testing
