// parse: any input either yields an object or fails with one of its codes or a JSON exception.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "services/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::string const text(reinterpret_cast<char const*>(data), size);
  try {
    nlohmann::json const value = wendrake::services::protocol::parse(text, 32768);
    if (!value.is_object()) std::abort();
    // No JSON text holds a NUL byte; the library would stop reading at one.
    if (text.find('\0') != std::string::npos) std::abort();
    // What was accepted holds no duplicate key, so it survives a second round unchanged.
    if (wendrake::services::protocol::parse(value.dump(), UINT64_MAX) != value) std::abort();
  } catch (nlohmann::json::exception const&) {
  } catch (std::runtime_error const& error) {
    std::string const code = error.what();
    if (code != "json_size" && code != "duplicate_json_key" && code != "json_object_required") std::abort();
  }
  return 0;
}
