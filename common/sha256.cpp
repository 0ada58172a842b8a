#include "common/sha256.h"

#include <climits>

#include "common/hex.h"

namespace wendrake::common {

Sha256::Sha256() noexcept {
  DWORD length = 0;
  ULONG got = 0;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(BCryptGetProperty(algorithm_, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&length),
                                        sizeof length, &got, 0)) ||
      got != sizeof length || length < 1 || length > 65536) {
    close();
    return;
  }
  try {
    object_.resize(length);
  } catch (...) {
    close();
    return;
  }
  if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm_, &hash_, object_.data(), length, nullptr, 0, 0))) {
    hash_ = nullptr;
    close();
  }
}

Sha256::~Sha256() { close(); }

void Sha256::close() noexcept {
  if (hash_) BCryptDestroyHash(hash_);
  if (algorithm_) BCryptCloseAlgorithmProvider(algorithm_, 0);
  hash_ = nullptr;
  algorithm_ = nullptr;
}

bool Sha256::add(void const* data, size_t size) noexcept {
  return hash_ && size <= ULONG_MAX &&
         BCRYPT_SUCCESS(BCryptHashData(hash_, static_cast<PUCHAR>(const_cast<void*>(data)), static_cast<ULONG>(size), 0));
}

std::string Sha256::hex() {
  UCHAR digest[32]{};
  if (!hash_ || !BCRYPT_SUCCESS(BCryptFinishHash(hash_, digest, sizeof digest, 0))) return "";
  return lower_hex(digest, sizeof digest);
}

}  // namespace wendrake::common
