#include "ime/dictionary.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "ime/dictionary_detail.h"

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

bool Continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

bool AsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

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

}  // namespace

namespace detail {

size_t DecodeUtf8(std::string_view text, size_t offset, uint32_t& codePoint) {
    auto const byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char const lead = byte(offset);
    if (lead == 0) return 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    size_t extra = 0;
    uint32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() - offset <= extra) return 0;
    for (size_t k = 1; k <= extra; ++k) {
        unsigned char const c = byte(offset + k);
        if (c < 0x80 || c > 0xBF) return 0;
        value = (value << 6) | (c & 0x3F);
    }
    if ((extra == 2 && value < 0x800) || (extra == 3 && value < 0x10000)) return 0;
    if (value >= 0xD800 && value <= 0xDFFF) return 0;
    if (value > 0x10FFFF) return 0;
    codePoint = value;
    return extra + 1;
}

bool StrictUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        // Plain ASCII runs are the common case of the glossary's English.
        unsigned char const c = static_cast<unsigned char>(text[i]);
        if (c != 0 && c < 0x80) {
            ++i;
            continue;
        }
        uint32_t codePoint = 0;
        size_t const length = DecodeUtf8(text, i, codePoint);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string CompactLegacy(std::string_view legacy) {
    static constexpr std::array<std::string_view, 8> kDropped = {
        "surname ", "variant of ", "old variant of ", "see ",
        "CL:",      "used in ",    "also written ",   "Taiwan pr.",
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
        bool const dropped = std::any_of(kDropped.begin(), kDropped.end(),
                                         [&](std::string_view p) { return piece.starts_with(p); });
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
        {0x0009, 0x000D}, {0x0020, 0x002F}, {0x003A, 0x0040}, {0x005B, 0x0060},
        {0x007B, 0x007E}, {0x00A0, 0x00A0}, {0x00B7, 0x00B7}, {0x2010, 0x2029},
        {0x3000, 0x3002}, {0x3008, 0x3011}, {0x3014, 0x301F}, {0x3030, 0x3030},
        {0x30FB, 0x30FB}, {0xFF01, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40},
        {0xFF5B, 0xFF65},
    };
    for (Range const& r : kRanges) {
        if (c >= r.first && c <= r.last) return true;
    }
    return false;
}

}  // namespace detail

Dictionary::Dictionary(std::wstring const& path) {
    file_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_RANDOM_ACCESS, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file_, &size) || size.QuadPart < 1 ||
        static_cast<uint64_t>(size.QuadPart) > kMaxFileBytes) {
        close();
        return;
    }
    mapping_ = CreateFileMappingW(file_, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping_ == nullptr) {
        close();
        return;
    }
    view_ = static_cast<char const*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
    if (view_ == nullptr) {
        close();
        return;
    }
    size_ = static_cast<uint64_t>(size.QuadPart);
    if (!index()) close();
}

Dictionary::~Dictionary() {
    close();
}

void Dictionary::close() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    view_ = nullptr;
    if (mapping_ != nullptr) CloseHandle(mapping_);
    mapping_ = nullptr;
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    size_ = 0;
    lines_.clear();
    lines_.shrink_to_fit();
}

// Validates every line and records where it starts; false rejects the file.
bool Dictionary::index() {
    size_t const size = static_cast<size_t>(size_);
    char const* const data = view_;
    try {
        // Counting first keeps the index at exactly four bytes a line.
        size_t count = 1;
        for (char const* p = data; (p = static_cast<char const*>(std::memchr(p, '\n', data + size - p))) != nullptr;
             ++p) {
            ++count;
        }
        lines_.reserve(count);
    } catch (std::bad_alloc const&) {
        return false;  // fail open: the text service carries on without glosses
    }

    std::string_view previous;
    size_t pos = 0;
    while (pos < size) {
        char const* const lf = static_cast<char const*>(std::memchr(data + pos, '\n', size - pos));
        size_t const next = lf != nullptr ? static_cast<size_t>(lf - data) : size;
        size_t end = next;
        if (end > pos && data[end - 1] == '\r') --end;
        std::string_view const text(data + pos, end - pos);
        size_t const tab = text.find('\t');
        if (tab == std::string_view::npos || tab == 0) return false;
        if (!detail::StrictUtf8(text)) return false;
        std::string_view const headword = text.substr(0, tab);
        if (!previous.empty() && CompareBytes(headword, previous) <= 0) return false;
        previous = headword;
        lines_.push_back(static_cast<uint32_t>(pos));
        pos = next + 1;
    }
    return true;
}

std::string_view Dictionary::lineAt(size_t i) const {
    size_t const start = lines_[i];
    size_t end = i + 1 < lines_.size() ? lines_[i + 1] : static_cast<size_t>(size_);
    if (end > start && view_[end - 1] == '\n') --end;
    if (end > start && view_[end - 1] == '\r') --end;
    return std::string_view(view_ + start, end - start);
}

std::string_view Dictionary::line(uint64_t index) const {
    if (view_ == nullptr || index >= lines_.size()) return {};
    return lineAt(static_cast<size_t>(index));
}

std::string_view Dictionary::row(std::string_view headword) const {
    if (view_ == nullptr || headword.empty() || !detail::StrictUtf8(headword)) return {};
    // First line whose headword is not less than the one asked for.
    size_t low = 0;
    size_t high = lines_.size();
    while (low < high) {
        size_t const middle = low + (high - low) / 2;
        if (CompareBytes(HeadwordOf(lineAt(middle)), headword) < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == lines_.size()) return {};
    std::string_view const text = lineAt(low);
    size_t const tab = text.find('\t');
    if (tab == std::string_view::npos || text.substr(0, tab) != headword) return {};
    return text.substr(tab + 1);
}

std::string Dictionary::lookup(std::string_view headword) const {
    std::string_view const rest = row(headword);
    std::string_view const legacy = rest.substr(0, rest.find('\t'));
    return std::string(CutToCharacter(legacy, kMaxGlossBytes));
}

std::string Dictionary::preferred(std::string_view headword) const {
    std::string_view const rest = row(headword);
    size_t const tab = rest.find('\t');
    if (tab != std::string_view::npos) {
        std::string_view const display = CutToCharacter(TrimSpaces(rest.substr(tab + 1)), kMaxGlossBytes);
        if (!display.empty()) return std::string(display);
    }
    return detail::CompactLegacy(rest.substr(0, tab));
}

DictionaryDisplay Dictionary::lookupDisplay(std::string_view text) const {
    DictionaryDisplay result;
    if (view_ == nullptr || text.empty() || text.size() > kMaxDisplayTextBytes) return result;

    std::array<uint32_t, kMaxDisplayCodePoints> c{};
    std::array<size_t, kMaxDisplayCodePoints + 1> o{};
    size_t n = 0;
    for (size_t offset = 0; offset < text.size();) {
        if (n == kMaxDisplayCodePoints) return result;
        size_t const length = detail::DecodeUtf8(text, offset, c[n]);
        if (length == 0) return result;
        o[n++] = offset;
        offset += length;
    }
    o[n] = text.size();

    if (std::string whole = preferred(text); !whole.empty()) {
        result.text = detail::BoundedGloss(whole, kWholeGlossLimit, result.truncated);
        return result;
    }

    // Best segmentation of the rest of the text from each position: most code
    // points covered by glossary words, then fewest pieces, then the longer
    // first word.
    struct Best {
        size_t next = 0;
        size_t covered = 0;
        size_t pieces = 0;
        std::string gloss;
    };
    std::array<Best, kMaxDisplayCodePoints + 1> best;
    best[n].next = n;
    auto const bytes = [&](size_t from, size_t to) { return text.substr(o[from], o[to] - o[from]); };

    for (size_t s = n; s-- > 0;) {
        if (detail::DisplaySeparator(c[s])) {
            best[s] = {s + 1, best[s + 1].covered, best[s + 1].pieces, {}};
            continue;
        }
        Best choice{s + 1, best[s + 1].covered, best[s + 1].pieces + 1, {}};
        size_t e = s + 1;
        while (e < n && !detail::DisplaySeparator(c[e])) ++e;
        for (size_t t = e; t > s; --t) {
            std::string gloss = preferred(bytes(s, t));
            if (gloss.empty()) continue;
            size_t const covered = (t - s) + best[t].covered;
            size_t const pieces = best[t].pieces + 1;
            bool const better = covered > choice.covered ||
                                (covered == choice.covered &&
                                 (pieces < choice.pieces || (pieces == choice.pieces && t > choice.next)));
            if (better) choice = {t, covered, pieces, std::move(gloss)};
        }
        best[s] = std::move(choice);
    }

    std::string& line = result.text;
    bool full = false;
    auto const append = [&](std::string const& piece) {
        if (full) return;
        size_t const separator = line.empty() ? 0 : kPieceSeparator.size();
        if (line.size() + separator + piece.size() > kLineLimit) {
            line += ' ';
            line += kEllipsis;
            result.truncated = true;
            full = true;
            return;
        }
        if (!line.empty()) line += kPieceSeparator;
        line += piece;
    };

    for (size_t p = 0; p < n;) {
        if (detail::DisplaySeparator(c[p])) {
            ++p;
            continue;
        }
        std::string piece;
        size_t end = 0;
        if (!best[p].gloss.empty()) {
            end = best[p].next;
            piece.append(bytes(p, end));
            piece += ": ";
            piece += detail::BoundedGloss(best[p].gloss, kWordGlossLimit, result.truncated);
        } else {
            result.hasUnknown = true;
            end = p + 1;
            while (end < n && !detail::DisplaySeparator(c[end]) && best[end].gloss.empty()) ++end;
            piece.append(bytes(p, end));
            piece += ": ";
            piece += kUnknownWord;
        }
        append(piece);
        p = end;
    }
    result.segmented = !line.empty();
    return result;
}

}  // namespace wendrake::ime
