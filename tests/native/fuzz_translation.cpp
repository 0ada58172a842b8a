// paragraphs and translation: the input is a source text, a NUL byte, then a reply body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "services/protocol.h"

namespace protocol = wendrake::services::protocol;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::string const input(reinterpret_cast<char const*>(data), size);
  // With no NUL, split is npos, so substr(0, npos) takes the whole input as the source and the
  // body stays empty.
  size_t const split = input.find('\0');
  std::string const source = input.substr(0, split);
  std::string const body = split == std::string::npos ? std::string() : input.substr(split + 1);

  try {
    std::vector<std::string> const pieces = protocol::paragraphs(source);
    size_t total = 0;
    for (std::string const& piece : pieces) {
      if (piece.find_first_of("\r\n") != std::string::npos || piece.find("\xE2\x80\xA8") != std::string::npos ||
          piece.find("\xE2\x80\xA9") != std::string::npos) {
        std::abort();
      }
      total += piece.size();
    }
    // pieces.empty() is tested first so that pieces.size() - 1 cannot wrap. The pieces plus one
    // separator byte between each pair must fit in the source: "a\nb" gives two 1-byte pieces, 2 +
    // 1 = 3 ≤ 3.
    if (pieces.empty() || total + pieces.size() - 1 > source.size()) std::abort();
  } catch (std::runtime_error const& error) {
    // A source may be refused only for invalid UTF-8; any other refusal aborts.
    if (std::strcmp(error.what(), "invalid_utf8") != 0) std::abort();
  }

  try {
    nlohmann::json const reply = protocol::parse(body, 32768);
    // This runs even when the source failed to split; then paragraphs(source) below throws
    // invalid_utf8 again, and the list below allows that.
    std::string const text = protocol::translation(reply, source);
    // One answer line per source paragraph.
    if (protocol::paragraphs(text).size() != protocol::paragraphs(source).size()) std::abort();
  } catch (nlohmann::json::exception const&) {
  } catch (std::runtime_error const& error) {
    std::string const code = error.what();
    // Only the five codes that parse, translation and paragraphs may raise are allowed here; any
    // other message aborts.
    if (code != "invalid_utf8" && code != "invalid_answer" && code != "json_size" && code != "duplicate_json_key" &&
        code != "json_object_required") {
      std::abort();
    }
  }
  return 0;
}
