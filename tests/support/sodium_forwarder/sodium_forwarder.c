/* Test harness only, never shipped: a Winelib libsodium.dll whose exports forward to the host's
   native libsodium, so that Windows test programs can load "libsodium.dll" from their folder. */
#include <windef.h>

#include <sodium.h>

int CDECL forward_sodium_init(void) { return sodium_init(); }

void CDECL forward_randombytes_buf(void *buffer, SIZE_T size) { randombytes_buf(buffer, size); }

int CDECL forward_crypto_hash_sha256(unsigned char *out, const unsigned char *in, ULONGLONG length) {
  return crypto_hash_sha256(out, in, length);
}

int CDECL forward_crypto_sign_keypair(unsigned char *pk, unsigned char *sk) { return crypto_sign_keypair(pk, sk); }

int CDECL forward_crypto_sign_seed_keypair(unsigned char *pk, unsigned char *sk, const unsigned char *seed) {
  return crypto_sign_seed_keypair(pk, sk, seed);
}

int CDECL forward_crypto_sign_detached(unsigned char *signature, ULONGLONG *signature_length,
                                       const unsigned char *message, ULONGLONG length, const unsigned char *sk) {
  unsigned long long written = 0;
  int result = crypto_sign_detached(signature, &written, message, length, sk);
  if (signature_length) *signature_length = written;
  return result;
}

int CDECL forward_crypto_sign_verify_detached(const unsigned char *signature, const unsigned char *message,
                                              ULONGLONG length, const unsigned char *pk) {
  return crypto_sign_verify_detached(signature, message, length, pk);
}
