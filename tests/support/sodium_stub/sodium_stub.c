/* Test harness only: a libsodium.dll that the loader must refuse. Built twice: without
   crypto_sign_verify_detached (STUB_WITHOUT_VERIFY), and with a sodium_init that fails
   (STUB_INIT_FAILS). The functions do nothing useful; they are never meant to be called. */
#include <stddef.h>
#include <string.h>

#define EXPORT __declspec(dllexport)

EXPORT int sodium_init(void) {
#ifdef STUB_INIT_FAILS
  return -1;
#else
  return 0;
#endif
}

EXPORT void randombytes_buf(void *buffer, size_t size) { memset(buffer, 0, size); }

EXPORT int crypto_hash_sha256(unsigned char *out, const unsigned char *in, unsigned long long length) {
  (void)in;
  (void)length;
  memset(out, 0, 32);
  return 0;
}

EXPORT int crypto_sign_seed_keypair(unsigned char *pk, unsigned char *sk, const unsigned char *seed) {
  (void)seed;
  memset(pk, 0, 32);
  memset(sk, 0, 64);
  return 0;
}

EXPORT int crypto_sign_detached(unsigned char *signature, unsigned long long *length, const unsigned char *message,
                                unsigned long long message_length, const unsigned char *sk) {
  (void)message;
  (void)message_length;
  (void)sk;
  memset(signature, 0, 64);
  if (length) *length = 64;
  return 0;
}

#ifndef STUB_WITHOUT_VERIFY
EXPORT int crypto_sign_verify_detached(const unsigned char *signature, const unsigned char *message,
                                       unsigned long long length, const unsigned char *pk) {
  (void)signature;
  (void)message;
  (void)length;
  (void)pk;
  return 0;
}
#endif
