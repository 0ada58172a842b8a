#include "common/hex.h"

namespace wendrake::common {

void append_lower_hex(std::string& out, void const* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto const* bytes = static_cast<unsigned char const*>(data);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
}

std::string lower_hex(void const* data, size_t size) {
  std::string out;
  out.reserve(size * 2);
  append_lower_hex(out, data, size);
  return out;
}

bool is_lower_hex(std::string_view text, size_t length) noexcept {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace wendrake::common
