// The shipped libsodium.dll, cross-built here, beside the test program: known answers of SHA-256 and
// Ed25519 under Windows' calling convention.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ime/handles.h"
#include "ime/module.h"

namespace {

// Reads the text two characters at a time as one base-16 byte, so "0aff" gives {0x0a, 0xff};
// because the loop needs i + 1 < size, a final odd digit is dropped and "abc" gives only {0xab}.
std::vector<uint8_t> FromHex(std::string const& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

template <typename Function>
Function Find(HMODULE library, char const* name) {
  // GetProcAddress yields null for an export the library lacks, and the cast keeps it null, so a
  // missing name is caught by the joint check after all six lookups rather than by a crash.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

TEST(LibsodiumDll, HashesAndSignsLikeLibsodium) {
  std::wstring const path = wendrake::ime::ModuleDirectory() + L"\\libsodium.dll";
  // The path is absolute, and the flags make the loader look for the library's own dependencies
  // only in its folder and in System32, not in the current directory or PATH.
  wendrake::ime::ModuleHandle library(
      LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
  ASSERT_TRUE(library);

  // __cdecl pins the convention these pointers are called with on 32-bit builds; x64 has a single
  // convention and ignores it.
  auto init = Find<int(__cdecl*)()>(library.get(), "sodium_init");
  auto random = Find<void(__cdecl*)(void*, size_t)>(library.get(), "randombytes_buf");
  auto sha256 = Find<int(__cdecl*)(uint8_t*, uint8_t const*, unsigned long long)>(library.get(), "crypto_hash_sha256");
  auto seedKeypair = Find<int(__cdecl*)(uint8_t*, uint8_t*, uint8_t const*)>(library.get(), "crypto_sign_seed_keypair");
  auto sign = Find<int(__cdecl*)(uint8_t*, unsigned long long*, uint8_t const*, unsigned long long, uint8_t const*)>(
      library.get(), "crypto_sign_detached");
  auto verify = Find<int(__cdecl*)(uint8_t const*, uint8_t const*, unsigned long long, uint8_t const*)>(
      library.get(), "crypto_sign_verify_detached");
  ASSERT_TRUE(init && random && sha256 && seedKeypair && sign && verify);
  // sodium_init returns 0 on first setup and 1 when already set up, so only a negative result
  // fails here.
  ASSERT_GE(init(), 0);

  std::array<uint8_t, 32> digest{};
  // Length 3 leaves out the literal's terminating NUL.
  ASSERT_EQ(sha256(digest.data(), reinterpret_cast<uint8_t const*>("abc"), 3), 0);
  EXPECT_EQ(std::vector<uint8_t>(digest.begin(), digest.end()),
            FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

  // RFC 8032, section 7.1, test 1: the empty message.
  auto const seed = FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::array<uint8_t, 32> publicKey{};
  std::array<uint8_t, 64> secretKey{};
  ASSERT_EQ(seedKeypair(publicKey.data(), secretKey.data(), seed.data()), 0);
  EXPECT_EQ(std::vector<uint8_t>(publicKey.begin(), publicKey.end()),
            FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  std::array<uint8_t, 64> signature{};
  unsigned long long signatureLength = 0;
  // A null message with length 0 signs the empty message of the known-answer case, and the
  // reported length must come back as the full 64 bytes.
  ASSERT_EQ(sign(signature.data(), &signatureLength, nullptr, 0, secretKey.data()), 0);
  EXPECT_EQ(signatureLength, 64u);
  EXPECT_EQ(std::vector<uint8_t>(signature.begin(), signature.end()),
            FromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
                    "1cf9b46bd25bf5f0595bbe24655141438e7a100b"));
  EXPECT_EQ(verify(signature.data(), nullptr, 0, publicKey.data()), 0);
  // Flipping one bit of the signature must make verification return nonzero.
  signature[0] ^= 1;
  EXPECT_NE(verify(signature.data(), nullptr, 0, publicKey.data()), 0);

  std::array<uint8_t, 16> first{}, second{};
  random(first.data(), first.size());
  random(second.data(), second.size());
  EXPECT_NE(first, second);
}

}  // namespace
