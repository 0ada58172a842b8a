// unbase64: the first byte picks the maximum; whatever is accepted re-encodes to exactly the input.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "services/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size == 0) return 0;
  // Small maximums exercise the bounds; 255 stands for "no practical bound".
  uint64_t const maximum = data[0] == 255 ? UINT64_MAX : data[0];
  std::string const text(reinterpret_cast<char const*>(data + 1), size - 1);
  try {
    std::vector<uint8_t> const bytes = wendrake::services::protocol::unbase64(text, maximum);
    if (bytes.size() > maximum) std::abort();
    if (wendrake::services::protocol::base64(bytes.data(), bytes.size()) != text) std::abort();
  } catch (std::runtime_error const& error) {
    std::string const code = error.what();
    if (code != "invalid_base64" && code != "noncanonical_base64") std::abort();
  }
  return 0;
}
