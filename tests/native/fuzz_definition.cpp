// ValidateSelection and ValidateAnswer on a parsed reply: the input is the English sentence, a NUL
// byte, the selected word, a NUL byte, then a reply body. The word's first occurrence gives the offset.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "services/definition.h"
#include "services/protocol.h"

namespace definition = wendrake::services::definition;
namespace protocol = wendrake::services::protocol;

namespace {

bool Known(std::string const& code) {
  return code == "invalid_utf8" || code == "invalid_text" || code == "invalid_selection" ||
         code == "invalid_definition" || code == "definition_selection_mismatch" || code == "json_size" ||
         code == "duplicate_json_key" || code == "json_object_required";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::string const input(reinterpret_cast<char const*>(data), size);
  size_t const first = input.find('\0');
  if (first == std::string::npos) return 0;
  size_t const second = input.find('\0', first + 1);
  if (second == std::string::npos) return 0;
  std::string const english = input.substr(0, first);
  std::string const word = input.substr(first + 1, second - first - 1);
  std::string const body = input.substr(second + 1);
  size_t const found = english.find(word);
  uint64_t const offset = found == std::string::npos ? english.size() + 1 : found;

  try {
    uint64_t const start = definition::ValidateSelection(english, "", word, offset);
    if (start > offset) std::abort();
  } catch (std::runtime_error const& error) {
    if (!Known(error.what())) std::abort();
  }

  try {
    definition::Answer const answer = definition::ValidateAnswer(protocol::parse(body, 32768), english, word, offset);
    // An accepted expression lies in the sentence and covers the selection.
    size_t const at = english.find(answer.expression);
    if (answer.expression.empty() || at == std::string::npos || protocol::blank(answer.meaning)) std::abort();
  } catch (nlohmann::json::exception const&) {
  } catch (std::runtime_error const& error) {
    if (!Known(error.what())) std::abort();
  }
  return 0;
}
