// The local lookup: its own reader, which maps the glossary for each lookup and scans it line by
// line, so that unsorted files and CR LF line ends are read as they are (the input method's reader
// refuses both).
#include "app/lookup.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "common/handles.h"
#include "common/program.h"
#include "common/text.h"

namespace wendrake::app::learning {

namespace {

constexpr uint64_t kMaxFileBytes = 134217728;
constexpr size_t kMaxHeadwordBytes = 127;
constexpr size_t kGlossCutBytes = 2048;
constexpr size_t kMaxTargetBytes = 400;
constexpr size_t kMaxPairs = 24;
constexpr size_t kMaxEntries = 8;
constexpr size_t kMaxTextUnits = 7000;

constexpr wchar_t kNoSelection[] = L"请选择最多 100 个字符的单词或词组。";
constexpr wchar_t kUnusable[] = L"所选文字不可用。";
constexpr wchar_t kNotReady[] = L"本机词典未就绪，请检查安装文件。";
constexpr wchar_t kNoPhrase[] = L"本机词典暂未收录完整词组。";
constexpr wchar_t kNoEnglish[] =
    L"本机词典暂未收录此英文单词或词组。\r\n\r\n开启云端后可点「AI 语境释义」查看当前句子的用法。";

// One mapped glossary; members are released in reverse order: view, mapping, file.
struct Mapping {
  common::FileHandle file;
  common::MappingHandle mapping;
  common::MappingView view;
  uint64_t size = 0;

  std::string_view text() const { return {static_cast<char const*>(view.get()), static_cast<size_t>(size)}; }
};

// Opens and maps the file; false on any failure, including a size outside 1 to 128 MiB.
bool Open(std::wstring const& path, Mapping& mapping) {
  if (path.empty()) return false;
  // Delete sharing, as the text service's reader: an uninstall can move the file aside mid-lookup.
  mapping.file.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!mapping.file) return false;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(mapping.file.get(), &size) || size.QuadPart < 1 ||
      static_cast<uint64_t>(size.QuadPart) > kMaxFileBytes) {
    return false;
  }
  mapping.size = static_cast<uint64_t>(size.QuadPart);
  mapping.mapping.reset(CreateFileMappingW(mapping.file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping.mapping) return false;
  mapping.view.reset(MapViewOfFile(mapping.mapping.get(), FILE_MAP_READ, 0, 0, 0));
  return static_cast<bool>(mapping.view);
}

std::wstring Wide(std::string_view utf8) { return common::utf8_to_wide(utf8).value_or(std::wstring()); }

// Calls `visit(headword, column2)` for every line that has a TAB, in file order, until it returns
// true. Lines end at a line feed only: a carriage return before it stays in column 2.
template <typename Visit>
void ScanLines(std::string_view glossary, Visit&& visit) {
  char const* cursor = glossary.data();
  char const* const end = cursor + glossary.size();
  while (cursor < end) {
    auto const* feed = static_cast<char const*>(std::memchr(cursor, '\n', static_cast<size_t>(end - cursor)));
    char const* const lineEnd = feed ? feed : end;
    std::string_view const line(cursor, static_cast<size_t>(lineEnd - cursor));
    cursor = feed ? feed + 1 : end;
    size_t const tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view const rest = line.substr(tab + 1);
    if (visit(line.substr(0, tab), rest.substr(0, rest.find('\t')))) return;
  }
}

// Steps 1 and 2 of NormalizeSense, without the copy: the search compares views.
std::string_view TrimSense(std::string_view sense) {
  while (!sense.empty() && (sense.front() == '\t' || sense.front() == ' ')) sense.remove_prefix(1);
  while (!sense.empty() && (sense.back() == '.' || sense.back() == ' ')) sense.remove_suffix(1);
  if (sense.size() >= 3 && sense.substr(0, 3) == "to ") sense.remove_prefix(3);
  return sense;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `trimmed` lowered equals `target` (already normalised).
bool EqualsLowered(std::string_view trimmed, std::string_view target) {
  if (trimmed.size() != target.size()) return false;
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if (Lower(trimmed[i]) != target[i]) return false;
  }
  return true;
}

// Column 2 cut to at most 2048 bytes, moved back over the continuation bytes of a character that the
// cut would split (a split character would make the whole gloss unreadable).
std::string_view CutGloss(std::string_view column) {
  if (column.size() <= kGlossCutBytes) return column;
  size_t cut = kGlossCutBytes;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(column[cut]) & 0xC0) == 0x80; ++back) --cut;
  return column.substr(0, cut);
}

bool HoldsHan(std::wstring_view text) {
  return std::any_of(text.begin(), text.end(), [](wchar_t c) { return c >= 0x3400 && c <= 0x9FFF; });
}

std::wstring LookupChinese(std::string_view glossary, std::string_view headword) {
  std::wstring meaning;
  bool found = false;
  ScanLines(glossary, [&](std::string_view head, std::string_view column) {
    if (head != headword) return false;
    found = true;
    meaning = Wide(column);
    return true;
  });
  if (!found || meaning.empty()) return kNoPhrase;
  return std::wstring(kLocalMeaningHeading) + L"\r\n\r\n" + meaning;
}

}  // namespace

std::string NormalizeSense(std::string_view sense) {
  std::string normalized(TrimSense(sense));
  std::transform(normalized.begin(), normalized.end(), normalized.begin(), Lower);
  return normalized;
}

std::vector<std::pair<std::string, std::string>> ReverseLookup(std::string_view glossary, std::string_view english) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string const target = NormalizeSense(english);
  if (target.empty() || target.size() > kMaxTargetBytes) return pairs;
  ScanLines(glossary, [&](std::string_view headword, std::string_view column) {
    if (headword.empty() || headword.size() > kMaxHeadwordBytes) return false;
    // A full result keeps a new pair only when its headword is shorter than the last one's.
    if (pairs.size() == kMaxPairs && headword.size() >= pairs.back().first.size()) return false;
    std::string_view senses = column;
    for (;;) {
      size_t const semicolon = senses.find(';');
      if (EqualsLowered(TrimSense(senses.substr(0, semicolon)), target)) {
        // After the last pair of its length: a stable sort of the result with the new pair at its end.
        auto const at = std::upper_bound(pairs.begin(), pairs.end(), headword.size(),
                                         [](size_t size, auto const& pair) { return size < pair.first.size(); });
        pairs.emplace(at, std::string(headword), std::string(CutGloss(column)));
        if (pairs.size() > kMaxPairs) pairs.pop_back();
        break;
      }
      if (semicolon == std::string_view::npos) break;
      senses.remove_prefix(semicolon + 1);
    }
    return false;
  });
  return pairs;
}

namespace detail {

std::wstring Simplified(std::wstring const& text) {
  int const length = static_cast<int>(text.size());
  int const needed =
      LCMapStringEx(L"zh-CN", LCMAP_SIMPLIFIED_CHINESE, text.c_str(), length, nullptr, 0, nullptr, nullptr, 0);
  if (needed <= 0) return text;
  std::wstring mapped(static_cast<size_t>(needed), L'\0');
  int const written = LCMapStringEx(L"zh-CN", LCMAP_SIMPLIFIED_CHINESE, text.c_str(), length, mapped.data(), needed,
                                    nullptr, nullptr, 0);
  if (written <= 0) return text;
  mapped.resize(static_cast<size_t>(written));
  return mapped;
}

std::wstring LookupEnglish(std::string_view glossary, std::string_view english, Fold fold) {
  std::wstring text = std::wstring(kLocalMeaningHeading) + L"\r\n";
  std::set<std::wstring> shown;
  size_t entries = 0;
  for (auto const& [headwordBytes, glossBytes] : ReverseLookup(glossary, english)) {
    std::wstring const headword = fold(Wide(headwordBytes));
    if (headword.empty() || !shown.insert(headword).second) continue;
    std::wstring const gloss = Wide(glossBytes);
    if (gloss.empty()) continue;
    text += L"\r\n" + headword + L"\r\n" + gloss + L"\r\n";
    ++entries;
    if (shown.size() >= kMaxEntries || text.size() > kMaxTextUnits) break;
  }
  // Every pair skipped leaves the heading alone, which the panel would show as an empty meaning.
  return entries == 0 ? std::wstring(kNoEnglish) : text;
}

std::wstring LookupIn(std::wstring const& path, std::wstring const& selection) {
  Selection const bounds = BoundSelection(selection, 0, selection.size());
  if (bounds.length == 0) return kNoSelection;
  std::wstring_view const selected = std::wstring_view(selection).substr(bounds.start, bounds.length);
  std::optional<std::string> const utf8 = common::wide_to_utf8(selected);
  if (!utf8 || utf8->empty()) return kUnusable;
  Mapping mapping;
  if (!Open(path, mapping)) return kNotReady;
  if (HoldsHan(selected)) return LookupChinese(mapping.text(), *utf8);
  return LookupEnglish(mapping.text(), *utf8, Simplified);
}

}  // namespace detail

std::wstring LookupLocal(std::wstring const& selection) {
  std::wstring const folder = common::folder_of(common::own_executable_path());
  return detail::LookupIn(folder.empty() ? std::wstring() : folder + L"\\Resources\\cedict.tsv", selection);
}

}  // namespace wendrake::app::learning
