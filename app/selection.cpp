// What a selection or a click in the card's fields means for a lookup.
#include <string>

#include "app/lookup.h"

namespace wendrake::app::learning {

namespace {

// A count of UTF-16 units. BoundSelection checks it before trimming, WordAt after.
constexpr uint64_t kMaxUnits = 100;

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }
bool IsLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
bool IsJoiner(wchar_t c) { return c == L'\'' || c == L'-' || c == L'\u2019'; }
bool IsLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

Selection BoundSelection(std::wstring const& text, uint64_t start, uint64_t end) {
  // The length is checked on the untrimmed range: 101 units with a leading space are refused even
  // though 100 would remain.
  if (start >= end || end > text.size() || end - start > kMaxUnits) return {};
  while (start < end && IsBlank(text[start])) ++start;
  while (end > start && IsBlank(text[end - 1])) --end;
  if (start == end) return {};
  for (uint64_t i = start; i < end; ++i) {
    if (text[i] == L'\0' || text[i] == L'\r' || text[i] == L'\n') return {};
  }
  // A low surrogate at either edge means the range starts or ends inside a surrogate pair.
  if (start != 0 && IsLowSurrogate(text[start])) return {};
  if (end < text.size() && IsLowSurrogate(text[end])) return {};
  return {start, end - start};
}

Selection WordAt(std::wstring const& text, uint64_t position) {
  if (position >= text.size() || !IsLetter(text[position])) return {};
  uint64_t start = position;
  uint64_t end = position + 1;
  while (start > 0 && (IsLetter(text[start - 1]) || IsJoiner(text[start - 1]))) --start;
  while (end < text.size() && (IsLetter(text[end]) || IsJoiner(text[end]))) ++end;
  while (!IsLetter(text[start])) ++start;
  while (!IsLetter(text[end - 1])) --end;
  if (end - start > kMaxUnits) return {};
  return {start, end - start};
}

}  // namespace wendrake::app::learning
