/* Makes the release key pair of a test build: DIR/release-public.txt (canonical base64 of the
   Ed25519 public key) and DIR/release-seed.bin (the 32-byte seed, for signing test documents). */
#include <sodium.h>
#include <stdio.h>
#include <string.h>

static int write_file(const char *dir, const char *name, const void *data, size_t size) {
  char path[4096];
  if (snprintf(path, sizeof path, "%s/%s", dir, name) >= (int)sizeof path) return -1;
  FILE *file = fopen(path, "wb");
  if (!file) return -1;
  int ok = fwrite(data, 1, size, file) == size;
  return (fclose(file) == 0 && ok) ? 0 : -1;
}

int main(int argc, char **argv) {
  if (argc != 2 || sodium_init() < 0) return 2;
  unsigned char seed[crypto_sign_SEEDBYTES], pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  randombytes_buf(seed, sizeof seed);
  crypto_sign_seed_keypair(pk, sk, seed);
  char text[sodium_base64_ENCODED_LEN(crypto_sign_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, pk, sizeof pk, sodium_base64_VARIANT_ORIGINAL);
  strcat(text, "\n");
  int status = write_file(argv[1], "release-seed.bin", seed, sizeof seed) == 0 &&
               write_file(argv[1], "release-public.txt", text, strlen(text)) == 0 ? 0 : 1;
  sodium_memzero(seed, sizeof seed);
  sodium_memzero(sk, sizeof sk);
  return status;
}
