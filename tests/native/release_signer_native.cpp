// The test signer of the native build, through the build machine's libsodium.
#include <sodium.h>

#include <stdexcept>

#include "tests/support/release_signer.h"

namespace wendrake::testing::release {

// The key pair is derived from the fixed test seed on every call, so each signature checks against
// the single public key that Seed gives. libsodium's detached signature is 64 bytes.
std::array<uint8_t, 64> Sign(std::string const& payload) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  std::array<uint8_t, 32> const seed = Seed();
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(publicKey, secretKey, seed.data());
  std::array<uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<unsigned char const*>(payload.data()),
                       payload.size(), secretKey);
  // The secret key is wiped from the stack before returning; the public key is discarded.
  sodium_memzero(secretKey, sizeof secretKey);
  return signature;
}

bool Verify(std::string const& payload, std::vector<uint8_t> const& signature, std::vector<uint8_t> const& key) {
  // The sizes are checked first and short-circuit the call, because crypto_sign_verify_detached
  // reads a fixed 64 bytes of signature and 32 of key from the raw pointers.
  return signature.size() == 64 && key.size() == 32 &&
         crypto_sign_verify_detached(signature.data(), reinterpret_cast<unsigned char const*>(payload.data()),
                                     payload.size(), key.data()) == 0;
}

}  // namespace wendrake::testing::release
