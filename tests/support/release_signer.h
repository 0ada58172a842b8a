#pragma once

// The publishing side of the release documents for tests: the test build's release key pair
// (test-keys/release-seed.bin, compiled in) signs payloads through libsodium, and the default manifest
// and feed that each case changes. No Windows header: the native sanitizer build uses it too, with
// its own libsodium binding.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace wendrake::testing::release {

// The test build's release seed.
std::array<uint8_t, 32> Seed();
// The Ed25519 detached signature of `payload` under the test release key.
std::array<uint8_t, 64> Sign(std::string const& payload);
// libsodium's verdict on a signature, in the form of the release code's verifier.
bool Verify(std::string const& payload, std::vector<uint8_t> const& signature, std::vector<uint8_t> const& key);

// {"payload": base64(payload), "signature": base64(Sign(payload))}, compact.
std::string Envelope(std::string const& payload);

// A manifest that parses at `now` as release 1.2.3, build 20, issued a minute before `now`.
nlohmann::json Manifest(int64_t now);
// A feed that parses at `now` with two notices, for builds 1 to 100 and 5 to 9.
nlohmann::json Feed(int64_t now);

}  // namespace wendrake::testing::release
