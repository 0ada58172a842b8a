#include "ime/dictionary.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

#include "ime/dictionary_detail.h"
#include "common/utf8.h"

namespace wendrake::ime {

namespace {

constexpr uint64_t kMaxFileBytes = 134217728;  // 128 MiB
constexpr size_t kMaxGlossBytes = 2048;
constexpr size_t kMaxDisplayTextBytes = 128;
constexpr size_t kMaxDisplayCodePoints = 32;
constexpr uint64_t kWholeGlossLimit = 192;
constexpr uint64_t kWordGlossLimit = 72;
constexpr size_t kLineLimit = 188;  // leaves room for " …"

constexpr std::string_view kUnknownWord = "未收录";
constexpr std::string_view kPieceSeparator = " · ";
constexpr std::string_view kEllipsis = "…";

bool Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool AsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Byte order with a prefix first, as the file is sorted.
int CompareBytes(std::string_view a, std::string_view b) {
  size_t const common = std::min(a.size(), b.size());
  if (common != 0) {
    int const c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Compares the headword at `line` (it ends at the line's TAB, which every line
// of an open file has) with `key` in file order. Inline byte loops: the
// searches compare short headwords, where calls of memchr and memcmp cost
// more than the comparison itself.
int CompareHeadword(char const* line, std::string_view key) {
  for (size_t k = 0;; ++k) {
    bool const lineEnd = line[k] == '\t';
    bool const keyEnd = k == key.size();
    if (lineEnd || keyEnd) return lineEnd == keyEnd ? 0 : (lineEnd ? -1 : 1);
    unsigned char const a = static_cast<unsigned char>(line[k]);
    unsigned char const b = static_cast<unsigned char>(key[k]);
    if (a != b) return a < b ? -1 : 1;
  }
}

bool HeadwordStartsWith(char const* line, std::string_view key) {
  for (size_t k = 0; k < key.size(); ++k) {
    if (line[k] == '\t' || line[k] != key[k]) return false;
  }
  return true;
}

std::string_view HeadwordOf(std::string_view line) {
  size_t const tab = line.find('\t');
  return tab == std::string_view::npos ? line : line.substr(0, tab);
}

// Cuts to `limit` bytes without splitting a character.
std::string_view CutToCharacter(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && Continuation(text[cut])) --cut;
  return text.substr(0, cut);
}

std::string_view TrimSpaces(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && text[begin] == ' ') ++begin;
  while (end > begin && text[end - 1] == ' ') --end;
  return text.substr(begin, end - begin);
}

// Eight bytes that need no look: ASCII, and neither NUL, TAB nor LF. Most of
// the file is English text, so the walk mostly takes eight bytes a step.
bool PlainAscii(char const* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof(v));
  auto const hasZero = [](uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
  return (v & kHighs) == 0 && !hasZero(v) && !hasZero(v ^ (kOnes * '\t')) && !hasZero(v ^ (kOnes * '\n'));
}

// The display gloss of a row (columns 2 and 3): column 3 when it holds more
// than spaces, otherwise the compacted column 2.
std::string PreferredOf(std::string_view row) {
  size_t const tab = row.find('\t');
  if (tab != std::string_view::npos) {
    std::string_view const display = CutToCharacter(TrimSpaces(row.substr(tab + 1)), kMaxGlossBytes);
    if (!display.empty()) return std::string(display);
  }
  return detail::CompactLegacy(row.substr(0, tab));
}

// Whether PreferredOf(row) is not empty, without building it: column 3 holds
// more than spaces, or column 2 more than spaces and semicolons.
bool HasDisplayGloss(std::string_view row) {
  size_t const tab = row.find('\t');
  if (tab != std::string_view::npos && row.find_first_not_of(' ', tab + 1) != std::string_view::npos) {
    return true;
  }
  return row.substr(0, tab).find_first_not_of(" ;") != std::string_view::npos;
}

// Appends one piece of the gloss line, or, once the line would pass its limit, " …" and nothing more.
void AppendPiece(std::string& line, std::string const& piece, bool& full, bool& truncated) {
  if (full) return;
  size_t const separator = line.empty() ? 0 : kPieceSeparator.size();
  if (line.size() + separator + piece.size() > kLineLimit) {
    line += ' ';
    line += kEllipsis;
    truncated = true;
    full = true;
    return;
  }
  if (!line.empty()) line += kPieceSeparator;
  line += piece;
}

}  // namespace

namespace detail {

std::string CompactLegacy(std::string_view legacy) {
  static constexpr std::array<std::string_view, 8> kDropped = {
      "surname ", "variant of ", "old variant of ", "see ", "CL:", "used in ", "also written ", "Taiwan pr.",
  };
  static constexpr std::string_view kBoundForm = "(bound form) ";

  std::string_view fallback;
  std::array<std::string_view, 2> kept;
  size_t keptCount = 0;
  size_t start = 0;
  while (start <= legacy.size() && keptCount < kept.size()) {
    size_t end = legacy.find(';', start);
    if (end == std::string_view::npos) end = legacy.size();
    std::string_view piece = TrimSpaces(legacy.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    if (fallback.empty()) fallback = piece;
    bool const dropped =
        std::any_of(kDropped.begin(), kDropped.end(), [&](std::string_view p) { return piece.starts_with(p); });
    if (dropped) continue;
    if (piece.starts_with(kBoundForm)) piece.remove_prefix(kBoundForm.size());
    kept[keptCount++] = piece;
  }
  if (keptCount == 0) return std::string(fallback);
  std::string result(kept[0]);
  if (keptCount == 2) {
    result += "; ";
    result += kept[1];
  }
  return result;
}

std::string BoundedGloss(std::string_view gloss, uint64_t limit, bool& truncated) {
  if (gloss.size() <= limit) return std::string(gloss);
  truncated = true;
  size_t cut = limit >= kEllipsis.size() ? static_cast<size_t>(limit) - kEllipsis.size() : 0;
  while (cut > 0 && Continuation(gloss[cut])) --cut;
  if (cut > 0 && AsciiLetter(gloss[cut - 1]) && AsciiLetter(gloss[cut])) {
    size_t const boundary = gloss.substr(0, cut).find_last_of(" ;,");
    cut = boundary == std::string_view::npos ? 0 : boundary;
  }
  while (cut > 0 && (gloss[cut - 1] == ' ' || gloss[cut - 1] == ',' || gloss[cut - 1] == ';')) --cut;
  std::string result(gloss.substr(0, cut));
  result += kEllipsis;
  return result;
}

bool DisplaySeparator(uint32_t c) {
  struct Range {
    uint32_t first;
    uint32_t last;
  };
  static constexpr Range kRanges[] = {
      {0x0009, 0x000D}, {0x0020, 0x002F}, {0x003A, 0x0040}, {0x005B, 0x0060}, {0x007B, 0x007E}, {0x00A0, 0x00A0},
      {0x00B7, 0x00B7}, {0x2010, 0x2029}, {0x3000, 0x3002}, {0x3008, 0x3011}, {0x3014, 0x301F}, {0x3030, 0x3030},
      {0x30FB, 0x30FB}, {0xFF01, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65},
  };
  for (Range const& r : kRanges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

}  // namespace detail

Dictionary::Dictionary(std::wstring const& path) {
  // Delete sharing lets an uninstall or an upgrade clean-up move the mapped file aside while an
  // application keeps typing; a mapped file can be renamed, never deleted.
  file_.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_RANDOM_ACCESS, nullptr));
  if (!file_) return;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file_.get(), &size) || size.QuadPart < 1 || static_cast<uint64_t>(size.QuadPart) > kMaxFileBytes) {
    close();
    return;
  }
  mapping_.reset(CreateFileMappingW(file_.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping_) {
    close();
    return;
  }
  view_.reset(MapViewOfFile(mapping_.get(), FILE_MAP_READ, 0, 0, 0));
  if (!view_) {
    close();
    return;
  }
  size_ = static_cast<uint64_t>(size.QuadPart);
  if (!index()) close();
}

Dictionary::~Dictionary() { close(); }

void Dictionary::close() {
  view_.reset();
  mapping_.reset();
  file_.reset();
  size_ = 0;
  lines_.clear();
  lines_.shrink_to_fit();
}

// Validates every line and records where it starts; false rejects the file.
bool Dictionary::index() {
  size_t const size = static_cast<size_t>(size_);
  char const* const bytes = data();
  std::string_view const file(bytes, size);
  try {
    // Counting first keeps the index at exactly four bytes a line.
    lines_.reserve(static_cast<size_t>(std::count(bytes, bytes + size, '\n')) + 1);
  } catch (std::bad_alloc const&) {
    return false;  // fail open: the text service carries on without glosses
  }

  // One pass over every byte: line end, first TAB and strict UTF-8 at once,
  // since this runs on the application's thread at every activation.
  size_t previousStart = 0;
  size_t previousLength = 0;
  size_t pos = 0;
  while (pos < size) {
    size_t tab = SIZE_MAX;
    size_t i = pos;
    while (i < size) {
      if (i + 8 <= size && PlainAscii(bytes + i)) {
        i += 8;
        continue;
      }
      unsigned char const b = static_cast<unsigned char>(bytes[i]);
      if (b >= 0x80) {
        char32_t codePoint = 0;
        size_t const length = common::decode_utf8(file, i, codePoint);
        if (length == 0) return false;
        i += length;
        continue;
      }
      if (b == '\n') break;
      if (b == 0) return false;
      if (b == '\t' && tab == SIZE_MAX) tab = i;
      ++i;
    }
    if (tab == SIZE_MAX || tab == pos) return false;  // an empty line has no TAB either
    std::string_view const headword(bytes + pos, tab - pos);
    if (previousLength != 0 && CompareBytes(headword, file.substr(previousStart, previousLength)) <= 0) {
      return false;
    }
    previousStart = pos;
    previousLength = headword.size();
    lines_.push_back(static_cast<uint32_t>(pos));
    pos = i + 1;
  }
  return true;
}

std::string_view Dictionary::lineAt(size_t i) const {
  size_t const start = lines_[i];
  size_t end = i + 1 < lines_.size() ? lines_[i + 1] : static_cast<size_t>(size_);
  if (end > start && data()[end - 1] == '\n') --end;
  if (end > start && data()[end - 1] == '\r') --end;
  return std::string_view(data() + start, end - start);
}

std::string_view Dictionary::line(uint64_t index) const {
  if (!view_ || index >= lines_.size()) return {};
  return lineAt(static_cast<size_t>(index));
}

bool Dictionary::startsWith(size_t i, std::string_view prefix) const {
  return HeadwordStartsWith(data() + lines_[i], prefix);
}

size_t Dictionary::lowerBound(std::string_view headword, size_t low, size_t high) const {
  while (low < high) {
    size_t const middle = low + (high - low) / 2;
    if (CompareHeadword(data() + lines_[middle], headword) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

std::string_view Dictionary::row(std::string_view headword) const {
  if (!view_ || headword.empty() || !common::is_strict_utf8(headword)) return {};
  size_t const found = lowerBound(headword, 0, lines_.size());
  if (found == lines_.size()) return {};
  std::string_view const text = lineAt(found);
  size_t const tab = text.find('\t');
  if (tab == std::string_view::npos || text.substr(0, tab) != headword) return {};
  return text.substr(tab + 1);
}

std::string Dictionary::lookup(std::string_view headword) const {
  std::string_view const rest = row(headword);
  std::string_view const legacy = rest.substr(0, rest.find('\t'));
  return std::string(CutToCharacter(legacy, kMaxGlossBytes));
}

std::string Dictionary::preferred(std::string_view headword) const { return PreferredOf(row(headword)); }

// lookupDisplay's records. The text as steps 1 and 2 decode it: where each code point starts
// (offsets[count] is the text's size) and which code points are separators.
struct Dictionary::DisplayText {
  std::string_view bytes;
  size_t count = 0;
  std::array<size_t, kMaxDisplayCodePoints + 1> offsets{};
  std::array<bool, kMaxDisplayCodePoints> separator{};

  std::string_view span(size_t from, size_t to) const { return bytes.substr(offsets[from], offsets[to] - offsets[from]); }
};

// Step 4's result: the best segmentation of the rest of the text from each position.
struct Dictionary::Segmentation {
  struct Best {
    size_t next = 0;
    size_t covered = 0;
    size_t pieces = 0;
    std::string_view row;  // the word's row, which has a display gloss; empty for none
  };
  std::array<Best, kMaxDisplayCodePoints + 1> best;
};

DictionaryDisplay Dictionary::lookupDisplay(std::string_view text) const {
  DictionaryDisplay result;
  DisplayText decoded;
  if (!view_ || !decodeDisplayText(text, decoded)) return result;

  if (std::string whole = preferred(text); !whole.empty()) {
    result.text = detail::BoundedGloss(whole, kWholeGlossLimit, result.truncated);
    return result;
  }

  Segmentation segmentation;
  segment(decoded, segmentation);
  buildLine(decoded, segmentation, result);
  return result;
}

// Steps 1 and 2: false for a text that gets the default record (empty, longer than 128 bytes or 32
// code points, or not strict UTF-8).
bool Dictionary::decodeDisplayText(std::string_view text, DisplayText& decoded) {
  if (text.empty() || text.size() > kMaxDisplayTextBytes) return false;
  decoded.bytes = text;
  size_t& n = decoded.count;
  for (size_t offset = 0; offset < text.size();) {
    if (n == kMaxDisplayCodePoints) return false;
    char32_t c = 0;
    size_t const length = common::decode_utf8(text, offset, c);
    if (length == 0 || c == 0) return false;
    decoded.offsets[n] = offset;
    decoded.separator[n] = detail::DisplaySeparator(c);
    ++n;
    offset += length;
  }
  decoded.offsets[n] = text.size();
  return true;
}

// Step 4, from the end backwards: from each position, the segmentation that covers the most code
// points with glossary words, then has the fewest pieces, then the longer first word.
void Dictionary::segment(DisplayText const& text, Segmentation& segmentation) const {
  auto& best = segmentation.best;
  size_t const n = text.count;
  best[n].next = n;
  size_t e = n;  // the first separator after s, or n
  for (size_t s = n; s-- > 0;) {
    if (text.separator[s]) {
      best[s] = {s + 1, best[s + 1].covered, best[s + 1].pieces, {}};
      e = s;
      continue;
    }
    Segmentation::Best choice{s + 1, best[s + 1].covered, best[s + 1].pieces + 1, {}};
    std::array<std::string_view, kMaxDisplayCodePoints + 1> rows;
    wordsAt(text, s, e, rows);
    for (size_t t = e; t > s; --t) {  // longest word first
      if (rows[t].empty()) continue;
      size_t const covered = (t - s) + best[t].covered;
      size_t const pieces = best[t].pieces + 1;
      bool const better =
          covered > choice.covered ||
          (covered == choice.covered && (pieces < choice.pieces || (pieces == choice.pieces && t > choice.next)));
      if (better) choice = {t, covered, pieces, rows[t]};
    }
    best[s] = choice;
  }
}

// The glossary words from `s` to each end t up to `e`: rows[t] is the row of the word, left empty when
// there is no such word or it has no display gloss. The lines whose headword begins with the bytes
// from s form one range of the sorted file, which narrows as the word grows, and no longer word exists
// once it is empty.
void Dictionary::wordsAt(DisplayText const& text, size_t s, size_t e, std::span<std::string_view> rows) const {
  size_t low = 0;
  size_t high = lines_.size();
  for (size_t t = s + 1; t <= e; ++t) {
    std::string_view const word = text.span(s, t);
    low = lowerBound(word, low, high);
    if (low == high || !startsWith(low, word)) break;
    std::string_view const line = lineAt(low);
    if (HeadwordOf(line).size() == word.size() && HasDisplayGloss(line.substr(word.size() + 1))) {
      rows[t] = line.substr(word.size() + 1);
    }
    if (t == e) break;  // no longer word to look for
    high = familyEnd(word, low, high);
  }
}

// The end of the lines in [low, high) whose headword begins with `word`, the line at `low` being the
// first of them. Searched from its start outwards: the lines of one word's family lie together in
// the file, so this stays in memory that the search has just read.
size_t Dictionary::familyEnd(std::string_view word, size_t low, size_t high) const {
  size_t first = low + 1;
  size_t step = 1;
  while (first < high && startsWith(first, word)) {
    first = low + (step *= 2);
  }
  size_t last = std::min(first, high);
  first = low + step / 2 + 1;
  while (first < last) {
    size_t const middle = first + (last - first) / 2;
    if (startsWith(middle, word)) {
      first = middle + 1;
    } else {
      last = middle;
    }
  }
  return first;
}

// Steps 5 and 6: the gloss line from the start, each word with its gloss and each run without entries
// with "未收录". The walk goes on once the line is full, so that `hasUnknown` sees every run.
void Dictionary::buildLine(DisplayText const& text, Segmentation const& segmentation, DictionaryDisplay& result) {
  auto const& best = segmentation.best;
  size_t const n = text.count;
  bool full = false;
  std::string piece;
  piece.reserve(kLineLimit + 1);
  for (size_t p = 0; p < n;) {
    if (text.separator[p]) {
      ++p;
      continue;
    }
    piece.clear();
    size_t end = 0;
    if (!best[p].row.empty()) {
      end = best[p].next;
      piece.append(text.span(p, end));
      piece += ": ";
      piece += detail::BoundedGloss(PreferredOf(best[p].row), kWordGlossLimit, result.truncated);
    } else {
      result.hasUnknown = true;
      end = p + 1;
      while (end < n && !text.separator[end] && best[end].row.empty()) ++end;
      piece.append(text.span(p, end));
      piece += ": ";
      piece += kUnknownWord;
    }
    AppendPiece(result.text, piece, full, result.truncated);
    p = end;
  }
  result.segmented = !result.text.empty();
}

}  // namespace wendrake::ime
