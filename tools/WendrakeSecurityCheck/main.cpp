// WendrakeSecurityCheck: proves that the libsodium.dll beside it signs, verifies and hashes as the
// services library expects, and that a protected file round-trips and a changed one is refused.
// Prints one line and exits 0 or 1; never prints a secret or the reason of a failure.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/hex.h"
#include "services/failure.h"
#include "services/protected_file.h"
#include "services/sodium.h"
#include "tools/WendrakeSecurityCheck/hex.h"

namespace {

using namespace wendrake::services::detail;
using wendrake::common::lower_hex;
using wendrake::security_check::detail::decodeHex;

// RFC 8032, section 7.1, TEST 1 (the empty message).
constexpr char kSecretKey[] = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
// Compared against lower_hex output of the key derived from the seed in kSecretKey, so it must
// stay lowercase hex.
constexpr char kPublicKey[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr char kSignature[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
// FIPS 180-2, the message "abc".
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Plaintext for the protected-file round trip; its length is taken as sizeof minus one, so the
// terminating null is never written.
constexpr char kFixture[] = "isolated DPAPI fixture";

// Every failed check throws, and main's catch-all turns any throw into the same failure line and
// exit code 1, so no reason is printed.
void check(bool passed) {
  if (!passed) throw std::runtime_error("crypto test failed");
}

}  // namespace

int main() {
  // Exactly one LF ends each line, whatever the console.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);

  // Declared outside the try so the catch block can delete the file and wipe the seed whatever
  // step fails.
  std::wstring temporary;
  std::array<uint8_t, 32> seed{};
  try {
    Sodium const sodium;
    sodium.require();

    std::vector<uint8_t> fixtureKey = decodeHex(kSecretKey);
    check(fixtureKey.size() == seed.size());
    std::memcpy(seed.data(), fixtureKey.data(), seed.size());
    // The decoded copy is wiped once seed holds the bytes, leaving seed as the only holder of the
    // key.
    wipe(fixtureKey.data(), fixtureKey.size());

    std::array<uint8_t, 32> publicKey{};
    std::array<uint8_t, 64> secretKey{};
    int const derived = sodium.crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), seed.data());
    // Only the public key is checked, so the 64-byte secret key is wiped before the result is even
    // tested.
    wipe(secretKey.data(), secretKey.size());
    if (derived != 0) storageFailure();
    check(lower_hex(publicKey.data(), publicKey.size()) == kPublicKey);

    // Ed25519 signing is deterministic, so the signature over the empty message must match the
    // fixture byte for byte.
    std::array<uint8_t, 64> signature = sodium.sign(std::string(), seed);
    check(lower_hex(signature.data(), signature.size()) == kSignature);
    check(sodium.crypto_sign_verify_detached(signature.data(), nullptr, 0, publicKey.data()) == 0);

    // Flipping one bit must make verification fail; flipping it back restores the valid signature,
    // so the next check isolates a changed message.
    signature[0] ^= 1;
    check(sodium.crypto_sign_verify_detached(signature.data(), nullptr, 0, publicKey.data()) != 0);
    signature[0] ^= 1;
    check(sodium.crypto_sign_verify_detached(signature.data(), reinterpret_cast<unsigned char const*>("changed"), 7,
                                             publicKey.data()) != 0);

    std::array<uint8_t, 32> digest{};
    if (sodium.crypto_hash_sha256(digest.data(), reinterpret_cast<unsigned char const*>("abc"), 3) != 0) {
      networkFailure();
    }
    check(lower_hex(digest.data(), digest.size()) == kAbcDigest);

    std::string const nonce = sodium.nonce();
    // The nonce must be exactly 32 lowercase hex characters; uppercase or any other character
    // fails.
    check(nonce.size() == 32 && nonce.find_first_not_of("0123456789abcdef") == std::string::npos);

    wchar_t folder[MAX_PATH] = {};
    // GetTempPathW returns the needed size when the buffer is too small, so a length of MAX_PATH
    // or more means the path did not fit.
    DWORD const folderLength = GetTempPathW(MAX_PATH, folder);
    check(folderLength != 0 && folderLength < MAX_PATH);
    wchar_t name[MAX_PATH] = {};
    check(GetTempFileNameW(folder, L"WDR", 0, name) != 0);
    temporary = name;

    // With unique value 0, GetTempFileNameW has already created an empty file, so the write must
    // replace it.
    writeProtected(temporary, kFixture, sizeof kFixture - 1, /*replace=*/true, sodium);
    {
      Sensitive const plain = readProtected(temporary);
      check(plain.size() == sizeof kFixture - 1 && std::memcmp(plain.data(), kFixture, plain.size()) == 0);
    }

    {
      // Share mode 0 opens the file exclusively; the handle closes at the end of this block,
      // before the file is read again.
      File file(CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
      check(static_cast<bool>(file));
      BYTE first = 0;
      DWORD count = 0;
      check(ReadFile(file.get(), &first, 1, &count, nullptr) && count == 1);
      // Inverting every bit always changes the byte, e.g. 0x5A becomes 0xA5.
      first = static_cast<BYTE>(~first);
      LARGE_INTEGER start{};
      // The read advanced the pointer to offset 1, so it is moved back before the write.
      check(SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN));
      check(WriteFile(file.get(), &first, 1, &count, nullptr) && count == 1);
      check(FlushFileBuffers(file.get()));
    }

    bool refused = false;
    try {
      Sensitive const plain = readProtected(temporary);
    } catch (Failure const& failure) {
      // Only a Failure carrying kStorageMessage counts as a refusal; any other exception reaches
      // the outer catch and fails the run.
      refused = failure.message == kStorageMessage;
    }
    check(refused);
    // Reading a changed file must leave that file in place.
    check(exists(temporary));

    DeleteFileW(temporary.c_str());
    temporary.clear();
    wipe(seed.data(), seed.size());
    std::fputs("Windows libsodium and DPAPI checks passed\n", stdout);
    std::fflush(stdout);
    return 0;
  } catch (...) {
    // temporary is non-empty only after GetTempFileNameW created the file.
    if (!temporary.empty()) DeleteFileW(temporary.c_str());
    wipe(seed.data(), seed.size());
    std::fputs("Windows security runtime checks failed (no secrets logged)\n", stderr);
    std::fflush(stderr);
    return 1;
  }
}
