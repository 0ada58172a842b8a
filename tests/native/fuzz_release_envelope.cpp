// verifiedPayload with a verifier that accepts every signature, so that the fuzzer reaches the payload
// decoding behind the envelope checks. An accepted envelope yields a payload within the maximum.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "build_config.h"
#include "services/release/documents.h"

namespace release = wendrake::services::release;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::string const text(reinterpret_cast<char const*>(data), size);
  release::Verifier const always = [](std::string const&, std::vector<uint8_t> const& signature,
                                      std::vector<uint8_t> const& key) {
    if (signature.size() != 64 || key.size() != 32) std::abort();
    return true;
  };
  try {
    std::string const payload = release::verifiedPayload(text, release::kManifestMaximum, always, wendrake::kPublicKey);
    if (payload.size() > release::kManifestMaximum) std::abort();
  } catch (nlohmann::json::exception const&) {
  } catch (std::runtime_error const&) {
  }
  return 0;
}
