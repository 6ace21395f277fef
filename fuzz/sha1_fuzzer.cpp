// SHA-1 over arbitrary bytes in arbitrary chunks: the digest of the chunked
// input equals the one-shot digest and OpenSSL's, a repeated result call
// gives the same digest, and input after the result is refused.
//
// Input: one control byte that seeds the chunk sizes, then the message.
// Run once on the instructions the CPU offers and once with
// ZELK_SHA1_PORTABLE=1, which must select the portable code.
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "timezone/sha1.h"

namespace {

void oneShot(const uint8_t* message, size_t size, uint8_t digest[kSHA1HashSize]) {
  SHA1State state;
  memset(&state, 0, sizeof(state));
  ZELK_FUZZ_CHECK(SHA1Reset(&state) == kSHA1Success);
  ZELK_FUZZ_CHECK(SHA1Input(&state, message, static_cast<uint32_t>(size)) == kSHA1Success);
  ZELK_FUZZ_CHECK(SHA1Result(&state, digest) == kSHA1Success);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* forced = getenv("ZELK_SHA1_PORTABLE");
  fprintf(stderr, "sha1_fuzzer: %s compression\n", SHA1Implementation());
  if (forced != nullptr && strcmp(forced, "1") == 0) {
    ZELK_FUZZ_CHECK(strcmp(SHA1Implementation(), "portable") == 0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t seed = data[0] * 2654435761u + 1;
  const uint8_t* message = data + 1;
  const size_t length = size - 1;

  uint8_t expected[kSHA1HashSize];
  SHA1(message, length, expected);

  uint8_t whole[kSHA1HashSize];
  oneShot(message, length, whole);
  ZELK_FUZZ_CHECK(memcmp(whole, expected, kSHA1HashSize) == 0);

  // Chunks of 0 to 130 bytes, so block boundaries, empty inputs and inputs
  // longer than a block all come up.
  SHA1State state;
  memset(&state, 0, sizeof(state));
  ZELK_FUZZ_CHECK(SHA1Reset(&state) == kSHA1Success);
  size_t at = 0;
  while (at < length) {
    seed = seed * 1103515245u + 12345u;
    size_t chunk = (seed >> 16) % 131;
    if (chunk > length - at) chunk = length - at;
    ZELK_FUZZ_CHECK(SHA1Input(&state, message + at, static_cast<uint32_t>(chunk)) == kSHA1Success);
    at += chunk;
  }
  uint8_t chunked[kSHA1HashSize];
  ZELK_FUZZ_CHECK(SHA1Result(&state, chunked) == kSHA1Success);
  ZELK_FUZZ_CHECK(memcmp(chunked, expected, kSHA1HashSize) == 0);

  uint8_t again[kSHA1HashSize];
  ZELK_FUZZ_CHECK(SHA1Result(&state, again) == kSHA1Success);
  ZELK_FUZZ_CHECK(memcmp(again, expected, kSHA1HashSize) == 0);
  const uint8_t more = 0;
  ZELK_FUZZ_CHECK(SHA1Input(&state, &more, 1) == kSHA1StateError);
  return 0;
}
