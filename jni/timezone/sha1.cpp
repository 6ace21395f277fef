// SHA-1 of FIPS 180-4: the RFC 3174 interface over a compression function
// chosen once per process, the CPU's SHA instructions where it has them
// (x86-64 SHA extensions, Armv8 SHA1) or portable code. Whole blocks of the
// input are compressed straight from the caller's bytes.

#include "timezone/sha1.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

constexpr uint32_t kInitialHash[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

// Folds `blocks` consecutive 64-byte blocks into the five hash words.
using CompressFunction = void (*)(uint32_t hash[5], const uint8_t* data, size_t blocks);

uint32_t RotateLeft(uint32_t word, int bits) { return (word << bits) | (word >> (32 - bits)); }

// The compression function of FIPS 180-4 in plain C++, for any CPU.
void CompressPortable(uint32_t hash[5], const uint8_t* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
      w[t] = static_cast<uint32_t>(data[t * 4]) << 24 |
             static_cast<uint32_t>(data[t * 4 + 1]) << 16 |
             static_cast<uint32_t>(data[t * 4 + 2]) << 8 | static_cast<uint32_t>(data[t * 4 + 3]);
    }
    for (int t = 16; t < 80; ++t) {
      w[t] = RotateLeft(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }

    uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3], e = hash[4];
    for (int t = 0; t < 80; ++t) {
      uint32_t f, k;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const uint32_t temp = RotateLeft(a, 5) + f + e + w[t] + k;
      e = d;
      d = c;
      c = RotateLeft(b, 30);
      b = a;
      a = temp;
    }
    hash[0] += a;
    hash[1] += b;
    hash[2] += c;
    hash[3] += d;
    hash[4] += e;
  }
}

#if defined(__x86_64__)

// The x86-64 SHA extensions: four rounds per instruction.
__attribute__((target("sha,sse4.1,ssse3"))) void CompressShaNi(uint32_t hash[5],
                                                               const uint8_t* data, size_t blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hash)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(hash[4]), 0, 0, 0);
  __m128i e1;
  __m128i msg[4];

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abcdSaved = abcd;
    const __m128i eSaved = e0;
    for (int i = 0; i < 4; ++i) {
      msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                                byteSwap);
    }

    // Rounds 0-3.
    e0 = _mm_add_epi32(e0, msg[0]);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    // Rounds 4-7.
    e1 = _mm_sha1nexte_epu32(e1, msg[1]);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    msg[0] = _mm_sha1msg1_epu32(msg[0], msg[1]);
    // Rounds 8-11.
    e0 = _mm_sha1nexte_epu32(e0, msg[2]);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    msg[1] = _mm_sha1msg1_epu32(msg[1], msg[2]);
    msg[0] = _mm_xor_si128(msg[0], msg[2]);

// Four rounds (group G) with the message words of group G in msg[G % 4],
// extending the schedule for the groups that follow.
#define ZD_SHA1_GROUP(G, E, OTHER, FN, SCHEDULE2, SCHEDULE1, SCHEDULEXOR)                   \
  E = _mm_sha1nexte_epu32(E, msg[(G) % 4]);                                                 \
  OTHER = abcd;                                                                             \
  if (SCHEDULE2) msg[((G) + 1) % 4] = _mm_sha1msg2_epu32(msg[((G) + 1) % 4], msg[(G) % 4]); \
  abcd = _mm_sha1rnds4_epu32(abcd, E, FN);                                                  \
  if (SCHEDULE1) msg[((G) + 3) % 4] = _mm_sha1msg1_epu32(msg[((G) + 3) % 4], msg[(G) % 4]); \
  if (SCHEDULEXOR) msg[((G) + 2) % 4] = _mm_xor_si128(msg[((G) + 2) % 4], msg[(G) % 4]);

    ZD_SHA1_GROUP(3, e1, e0, 0, true, true, true)
    ZD_SHA1_GROUP(4, e0, e1, 0, true, true, true)
    ZD_SHA1_GROUP(5, e1, e0, 1, true, true, true)
    ZD_SHA1_GROUP(6, e0, e1, 1, true, true, true)
    ZD_SHA1_GROUP(7, e1, e0, 1, true, true, true)
    ZD_SHA1_GROUP(8, e0, e1, 1, true, true, true)
    ZD_SHA1_GROUP(9, e1, e0, 1, true, true, true)
    ZD_SHA1_GROUP(10, e0, e1, 2, true, true, true)
    ZD_SHA1_GROUP(11, e1, e0, 2, true, true, true)
    ZD_SHA1_GROUP(12, e0, e1, 2, true, true, true)
    ZD_SHA1_GROUP(13, e1, e0, 2, true, true, true)
    ZD_SHA1_GROUP(14, e0, e1, 2, true, true, true)
    ZD_SHA1_GROUP(15, e1, e0, 3, true, true, true)
    ZD_SHA1_GROUP(16, e0, e1, 3, true, true, true)
    ZD_SHA1_GROUP(17, e1, e0, 3, true, false, true)
    ZD_SHA1_GROUP(18, e0, e1, 3, true, false, false)
    ZD_SHA1_GROUP(19, e1, e0, 3, false, false, false)
#undef ZD_SHA1_GROUP

    e0 = _mm_sha1nexte_epu32(e0, eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }

  _mm_storeu_si128(reinterpret_cast<__m128i*>(hash), _mm_shuffle_epi32(abcd, 0x1B));
  hash[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

bool CpuHasShaExtensions() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & bit_SSSE3) != 0, sse41 = (ecx & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return ssse3 && sse41 && (ebx & bit_SHA) != 0;
}

#elif defined(__aarch64__)

// The Armv8 cryptographic extension: four rounds per instruction.
#if defined(__clang__)
#define ZD_ARM_CRYPTO __attribute__((target("crypto")))
#else
#define ZD_ARM_CRYPTO __attribute__((target("+crypto")))
#endif

ZD_ARM_CRYPTO void CompressArmv8(uint32_t hash[5], const uint8_t* data, size_t blocks) {
  const uint32x4_t k0 = vdupq_n_u32(0x5A827999), k1 = vdupq_n_u32(0x6ED9EBA1),
                   k2 = vdupq_n_u32(0x8F1BBCDC), k3 = vdupq_n_u32(0xCA62C1D6);
  uint32x4_t abcd = vld1q_u32(hash);
  uint32_t e = hash[4];
  for (; blocks > 0; --blocks, data += 64) {
    const uint32x4_t abcdSaved = abcd;
    const uint32_t eSaved = e;
    uint32x4_t w[4];
    for (int i = 0; i < 4; ++i) w[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * i)));
    for (int group = 0; group < 20; ++group) {
      const uint32x4_t k = group < 5 ? k0 : group < 10 ? k1 : group < 15 ? k2 : k3;
      const uint32x4_t wk = vaddq_u32(w[group % 4], k);
      const uint32_t eNext = vsha1h_u32(vgetq_lane_u32(abcd, 0));
      if (group < 5) {
        abcd = vsha1cq_u32(abcd, e, wk);
      } else if (group < 10 || group >= 15) {
        abcd = vsha1pq_u32(abcd, e, wk);
      } else {
        abcd = vsha1mq_u32(abcd, e, wk);
      }
      e = eNext;
      // Message words of group + 4 from those of groups 0..3 ahead.
      if (group < 16) {
        w[group % 4] =
            vsha1su1q_u32(vsha1su0q_u32(w[group % 4], w[(group + 1) % 4], w[(group + 2) % 4]),
                          w[(group + 3) % 4]);
      }
    }
    abcd = vaddq_u32(abcd, abcdSaved);
    e += eSaved;
  }
  vst1q_u32(hash, abcd);
  hash[4] = e;
}

bool CpuHasShaExtensions() { return (getauxval(AT_HWCAP) & HWCAP_SHA1) != 0; }

#else

bool CpuHasShaExtensions() { return false; }

#endif

struct Implementation {
  CompressFunction compress;
  const char* name;
};

// Chosen once. ZELK_SHA1_PORTABLE=1 keeps the portable code even where the
// CPU has SHA instructions, so that path is tested on every machine.
Implementation ChooseImplementation() {
  const char* portable = getenv("ZELK_SHA1_PORTABLE");
  if (portable == nullptr || strcmp(portable, "1") != 0) {
#if defined(__x86_64__)
    if (CpuHasShaExtensions()) return {CompressShaNi, "x86-64 SHA extensions"};
#elif defined(__aarch64__)
    if (CpuHasShaExtensions()) return {CompressArmv8, "Armv8 SHA1 instructions"};
#endif
  }
  return {CompressPortable, "portable"};
}

const Implementation& Chosen() {
  static const Implementation chosen = ChooseImplementation();
  return chosen;
}

// Processes the 64 bytes of state->block.
void SHA1ProcessMessageBlock(SHA1State* state) {
  Chosen().compress(state->intermediateHash, state->block, 1);
  state->blockIndex = 0;
}
// Appends the 0x80 byte, zeros, and the 64-bit length so that the message
// ends on a block boundary, processing one or two final blocks.
void SHA1PadMessage(SHA1State* state) {
  if (state->blockIndex >= 56) {
    // No room for the length in this block: finish it and start another.
    state->block[state->blockIndex++] = 0x80;
    while (state->blockIndex < 64) state->block[state->blockIndex++] = 0;
    SHA1ProcessMessageBlock(state);
    while (state->blockIndex < 56) state->block[state->blockIndex++] = 0;
  } else {
    state->block[state->blockIndex++] = 0x80;
    while (state->blockIndex < 56) state->block[state->blockIndex++] = 0;
  }
  for (int i = 0; i < 4; ++i) {
    state->block[56 + i] = static_cast<uint8_t>(state->lengthHigh >> (24 - 8 * i));
    state->block[60 + i] = static_cast<uint8_t>(state->lengthLow >> (24 - 8 * i));
  }
  SHA1ProcessMessageBlock(state);
}

}  // namespace

int32_t SHA1Reset(SHA1State* state) {
  if (state == nullptr) return kSHA1Null;
  for (int i = 0; i < 5; ++i) state->intermediateHash[i] = kInitialHash[i];
  state->lengthLow = 0;
  state->lengthHigh = 0;
  state->blockIndex = 0;
  state->computed = 0;
  state->corrupted = 0;
  return kSHA1Success;
}

int32_t SHA1Input(SHA1State* state, const uint8_t* data, uint32_t count) {
  if (count == 0) return kSHA1Success;
  if (state == nullptr || data == nullptr) return kSHA1Null;
  if (state->computed) {
    state->corrupted = kSHA1StateError;
    return kSHA1StateError;
  }
  if (state->corrupted) return state->corrupted;

  uint32_t i = 0;
  while (i < count && !state->corrupted) {
    // Whole blocks go straight from the caller's bytes, unless the bit
    // count would pass 2^64 on the way (then byte by byte, which stops
    // exactly where it overflows).
    const uint32_t blocks = state->blockIndex == 0 ? (count - i) / 64 : 0;
    const uint64_t length = static_cast<uint64_t>(state->lengthHigh) << 32 | state->lengthLow;
    const uint64_t added = static_cast<uint64_t>(blocks) * 512;
    if (blocks > 0 && length + added > length) {
      Chosen().compress(state->intermediateHash, data + i, blocks);
      state->lengthLow = static_cast<uint32_t>(length + added);
      state->lengthHigh = static_cast<uint32_t>((length + added) >> 32);
      i += blocks * 64;
      continue;
    }
    state->block[state->blockIndex++] = data[i++];
    state->lengthLow += 8;
    if (state->lengthLow == 0) {
      state->lengthHigh += 1;
      if (state->lengthHigh == 0) state->corrupted = kSHA1TooLong;
    }
    if (state->blockIndex == 64) SHA1ProcessMessageBlock(state);
  }
  // An overflow just set is reported by the next call.
  return kSHA1Success;
}

int32_t SHA1Result(SHA1State* state, uint8_t digest[kSHA1HashSize]) {
  if (state == nullptr || digest == nullptr) return kSHA1Null;
  if (state->corrupted) return state->corrupted;

  if (!state->computed) {
    SHA1PadMessage(state);
    for (int i = 0; i < 64; ++i) state->block[i] = 0;
    state->lengthLow = 0;
    state->lengthHigh = 0;
    state->computed = 1;
  }
  for (uint32_t i = 0; i < kSHA1HashSize; ++i) {
    digest[i] = static_cast<uint8_t>(state->intermediateHash[i / 4] >> (24 - 8 * (i % 4)));
  }
  return kSHA1Success;
}

const char* SHA1Implementation() { return Chosen().name; }
