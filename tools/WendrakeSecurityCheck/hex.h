#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace wendrake::security_check::detail {

inline int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The compiled-in fixtures as bytes. Strict: every character must be a hex digit (std::stoul would
// take "0g", " f" or "+f").
inline std::vector<uint8_t> decodeHex(std::string const& text) {
  if (text.size() % 2 != 0) throw std::runtime_error("bad fixture");
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int const high = nibble(text[i]);
    int const low = nibble(text[i + 1]);
    if (high < 0 || low < 0) throw std::runtime_error("bad fixture");
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return bytes;
}

}  // namespace wendrake::security_check::detail
