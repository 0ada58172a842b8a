#include "common/utf8.h"

namespace wendrake::common {

size_t decode_utf8(std::string_view text, size_t offset, char32_t& codePoint) noexcept {
  if (offset >= text.size()) return 0;
  auto const byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char const lead = byte(offset);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  size_t extra = 0;
  char32_t value = 0;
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

bool is_strict_utf8(std::string_view text) noexcept {
  size_t i = 0;
  while (i < text.size()) {
    // Plain ASCII runs are the common case of the glossary's English.
    unsigned char const c = static_cast<unsigned char>(text[i]);
    if (c != 0 && c < 0x80) {
      ++i;
      continue;
    }
    char32_t codePoint = 0;
    size_t const length = decode_utf8(text, i, codePoint);
    if (length == 0 || codePoint == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace wendrake::common
