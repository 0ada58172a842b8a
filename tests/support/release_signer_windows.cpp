// The test signer through the libsodium.dll beside the test program, bound as the services library
// binds it.
#include <stdexcept>

#include "services/sodium.h"
#include "tests/support/release_signer.h"

namespace wendrake::testing::release {
namespace {

services::detail::Sodium const& Library() {
  static services::detail::Sodium const sodium;
  if (!sodium.loaded()) throw std::runtime_error("the test signer needs libsodium.dll beside the program");
  return sodium;
}

}  // namespace

std::array<uint8_t, 64> Sign(std::string const& payload) { return Library().sign(payload, Seed()); }

bool Verify(std::string const& payload, std::vector<uint8_t> const& signature, std::vector<uint8_t> const& key) {
  return signature.size() == 64 && key.size() == 32 &&
         Library().crypto_sign_verify_detached(signature.data(), reinterpret_cast<unsigned char const*>(payload.data()),
                                               payload.size(), key.data()) == 0;
}

}  // namespace wendrake::testing::release
