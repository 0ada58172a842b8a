#include "common/version.h"

#include <string_view>

namespace wendrake::common {
namespace {

constexpr uint32_t kReleaseRank = 1000000;
constexpr size_t kMaxDigits = 6;

// Reads one number at `position`; false when there is no digit or more than six in a row.
bool read_number(std::wstring const& text, size_t& position, uint32_t& value) {
  value = 0;
  size_t digits = 0;
  while (position < text.size() && text[position] >= L'0' && text[position] <= L'9') {
    if (++digits > kMaxDigits) return false;
    value = value * 10 + static_cast<uint32_t>(text[position] - L'0');
    ++position;
  }
  return digits > 0;
}

}  // namespace

bool parse_version(std::wstring const& text, std::array<uint32_t, 4>& parts) {
  size_t position = 0;
  for (size_t place = 0; place < 3; ++place) {
    if (place > 0) {
      if (position >= text.size() || text[position] != L'.') return false;
      ++position;
    }
    if (!read_number(text, position, parts[place])) return false;
  }
  if (position == text.size()) {
    parts[3] = kReleaseRank;
    return true;
  }
  constexpr std::wstring_view preview = L"-preview.";
  if (std::wstring_view(text).substr(position, preview.size()) != preview) return false;
  position += preview.size();
  return read_number(text, position, parts[3]) && position == text.size();
}

}  // namespace wendrake::common
