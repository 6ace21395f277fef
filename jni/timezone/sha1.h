// SHA-1 (FIPS 180-4) over a caller-owned state, with the calling interface
// and integer statuses of the RFC 3174 reference: SHA1Reset, any number of
// SHA1Input calls, then SHA1Result.
#pragma once

#include <cstdint>

constexpr uint32_t kSHA1HashSize = 20;

// Statuses returned by the functions below.
constexpr int32_t kSHA1Success = 0;
constexpr int32_t kSHA1Null = 1;        // a null state, data or output pointer
constexpr int32_t kSHA1TooLong = 1;     // the message passed 2^64 - 1 bits
constexpr int32_t kSHA1StateError = 3;  // input after the digest was produced

struct SHA1State {
  uint32_t intermediateHash[5];
  uint32_t lengthLow;   // message length in bits, low word
  uint32_t lengthHigh;  // and high word
  int16_t blockIndex;   // bytes waiting in block
  uint8_t block[64];
  int32_t computed;   // non-zero once the digest has been produced
  int32_t corrupted;  // 0, or the status every later call returns
};

// Starts a new message. kSHA1Null for a null state.
int32_t SHA1Reset(SHA1State* state);

// Appends count bytes. A count of 0 succeeds whatever the pointers.
int32_t SHA1Input(SHA1State* state, const uint8_t* data, uint32_t count);

// Finishes the message on the first call and writes the 20-byte digest;
// later calls write the same digest again.
int32_t SHA1Result(SHA1State* state, uint8_t digest[kSHA1HashSize]);

// Which compression code this process uses: the CPU's SHA instructions where
// it has them, else (or with ZELK_SHA1_PORTABLE=1 in the environment) the
// portable code. For diagnostics and benchmarks.
const char* SHA1Implementation();
