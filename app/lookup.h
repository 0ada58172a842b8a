// The companion's offline lookup of a selected word or phrase in the glossary file, and what a
// selection or a click in the companion's fields means for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendrake::app::learning {

// A selection of UTF-16 positions; {0, 0} means that there is no usable selection.
struct Selection {
  uint64_t start = 0;
  uint64_t length = 0;
};

// The first line of every local meaning; the word panel shows a heading of its own instead.
inline constexpr wchar_t kLocalMeaningHeading[] = L"本机词典 · 常见词义（未按语境筛选）";

// The text the word panel shows for the selection: a meaning, whose first line is
// kLocalMeaningHeading, or one fixed message; never empty. It reads the glossary beside
// the running program and never throws for bad input or a missing file (std::bad_alloc escapes).
std::wstring LookupLocal(std::wstring const& selection);

// The lines of `glossary` with an English sense equal to `english` after NormalizeSense: pairs of
// {headword of 1 to 127 bytes, column 2 cut to at most 2048 bytes at a character boundary}, at most
// 24, shorter headwords first and file order among equal lengths, one pair per line.
std::vector<std::pair<std::string, std::string>> ReverseLookup(std::string_view glossary, std::string_view english);

// A sense as the English search compares it: leading tabs and spaces and trailing full stops and
// spaces dropped, then a leading "to " and then ASCII capitals lowered.
std::string NormalizeSense(std::string_view sense);

// What a selection from `start` to `end` of a field's text means: trimmed of blanks, at most 100
// units, on one line and not splitting a surrogate pair; {0, 0} otherwise.
Selection BoundSelection(std::wstring const& text, uint64_t start, uint64_t end);
// The English word (ASCII letters joined by ', - or U+2019) at a position; {0, 0} when there is
// none there or it is longer than 100 units.
Selection WordAt(std::wstring const& text, uint64_t position);

namespace detail {

// The simplified form of a headword (LCMapStringEx, zh-CN), so that traditional and simplified lines
// show once; the text as it is when the mapping fails.
std::wstring Simplified(std::wstring const& text);
// The word panel's text for an English selection (UTF-8) in a glossary, each headword folded by `fold`
// before it counts as shown.
using Fold = std::wstring (*)(std::wstring const& headword);
std::wstring LookupEnglish(std::string_view glossary, std::string_view english, Fold fold);
// LookupLocal over the glossary file at `path`.
std::wstring LookupIn(std::wstring const& path, std::wstring const& selection);

}  // namespace detail

}  // namespace wendrake::app::learning
