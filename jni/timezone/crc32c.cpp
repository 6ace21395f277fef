// CRC-32C over three interleaved streams: the crc32 instruction takes three
// cycles to give its result but accepts a new one every cycle, so three
// independent CRCs of three stretches of the input run at full speed and are
// then combined by multiplication in GF(2) (the method of zlib's
// crc32_combine). Short inputs take one stream.

#include "timezone/crc32c.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#elif defined(__aarch64__)
#include <arm_acle.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // 0x1EDC6F41 reflected

struct Tables {
  uint32_t t[8][256];
};

// Slicing-by-8 tables: t[k][b] is the CRC of byte b followed by k zero bytes.
const Tables& PortableTables() {
  static const Tables tables = [] {
    Tables made{};
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t crc = b;
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (kPolynomial & (0u - (crc & 1)));
      made.t[0][b] = crc;
    }
    for (uint32_t b = 0; b < 256; ++b) {
      for (int k = 1; k < 8; ++k)
        made.t[k][b] = (made.t[k - 1][b] >> 8) ^ made.t[0][made.t[k - 1][b] & 0xFF];
    }
    return made;
  }();
  return tables;
}

uint64_t Load64(const uint8_t* p) {
  uint64_t word;
  memcpy(&word, p, sizeof(word));
  return word;  // little-endian targets only (x86-64, arm64)
}

// The raw (unconditioned) CRC register over the bytes.
uint32_t UpdatePortable(uint32_t crc, const uint8_t* p, size_t size) {
  const Tables& tables = PortableTables();
  const auto& t = tables.t;
  for (; size >= 8; size -= 8, p += 8) {
    const uint64_t word = Load64(p) ^ crc;
    crc = t[7][word & 0xFF] ^ t[6][(word >> 8) & 0xFF] ^ t[5][(word >> 16) & 0xFF] ^
          t[4][(word >> 24) & 0xFF] ^ t[3][(word >> 32) & 0xFF] ^ t[2][(word >> 40) & 0xFF] ^
          t[1][(word >> 48) & 0xFF] ^ t[0][word >> 56];
  }
  for (; size > 0; --size, ++p) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFF];
  return crc;
}

// a * b modulo the polynomial, both reflected (bit 31 is x^0).
uint32_t MultiplyModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// x^(8 * bytes) modulo the polynomial: the factor that moves a CRC register
// past `bytes` zero bytes.
uint32_t ShiftFactor(uint64_t bytes) {
  uint32_t power = 1u << 30;   // x^1
  uint32_t factor = 1u << 31;  // x^0
  // x^(8 * bytes) = product of x^(2^k) for the bits k of 8 * bytes.
  for (int k = 0; k < 3; ++k) power = MultiplyModP(power, power);  // x^8
  for (; bytes != 0; bytes >>= 1) {
    if (bytes & 1) factor = MultiplyModP(power, factor);
    power = MultiplyModP(power, power);
  }
  return factor;
}

using UpdateFunction = uint32_t (*)(uint32_t crc, const uint8_t* p, size_t size);

constexpr size_t kStreamMinimum = 3 * 4096;

// The CRC register of three stretches of equal length, computed side by side
// and then combined. The stretches started at all ones: their conditioned
// values follow crc(AB) = crc(A) * x^(8|B|) + crc(B).
uint32_t CombineStreams(uint32_t crcA, uint32_t crcB, uint32_t crcC, size_t stretch) {
  const uint32_t shift = ShiftFactor(stretch);
  const uint32_t ab = MultiplyModP(shift, ~crcA) ^ ~crcB;
  return ~(MultiplyModP(shift, ab) ^ ~crcC);
}

// The body of a hardware update, with STEP8 and STEP1 the instructions for
// eight bytes and one byte. A macro rather than a template: the instructions
// must be expanded inside a function compiled for them.
#define ZD_CRC_UPDATE_BODY(STEP8, STEP1)                            \
  if (size >= kStreamMinimum) {                                     \
    const size_t stretch = (size / 3) & ~size_t{7};                 \
    const uint8_t* a = p;                                           \
    const uint8_t* b = p + stretch;                                 \
    const uint8_t* c = p + 2 * stretch;                             \
    uint32_t crcA = crc, crcB = 0xFFFFFFFF, crcC = 0xFFFFFFFF;      \
    for (size_t i = 0; i < stretch; i += 8) {                       \
      crcA = STEP8(crcA, Load64(a + i));                            \
      crcB = STEP8(crcB, Load64(b + i));                            \
      crcC = STEP8(crcC, Load64(c + i));                            \
    }                                                               \
    crc = CombineStreams(crcA, crcB, crcC, stretch);                \
    p += 3 * stretch;                                               \
    size -= 3 * stretch;                                            \
  }                                                                 \
  for (; size >= 8; size -= 8, p += 8) crc = STEP8(crc, Load64(p)); \
  for (; size > 0; --size, ++p) crc = STEP1(crc, *p);               \
  return crc

#if defined(__x86_64__)

#define ZD_X86_STEP8(c, word) static_cast<uint32_t>(_mm_crc32_u64((c), (word)))
#define ZD_X86_STEP1(c, byte) _mm_crc32_u8((c), (byte))

__attribute__((target("sse4.2"))) uint32_t UpdateHardware(uint32_t crc, const uint8_t* p,
                                                          size_t size) {
  ZD_CRC_UPDATE_BODY(ZD_X86_STEP8, ZD_X86_STEP1);
}

bool CpuHasCrcInstructions() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_SSE4_2) != 0;
}

#elif defined(__aarch64__)

#if defined(__clang__)
#define ZD_ARM_CRC __attribute__((target("crc")))
#else
#define ZD_ARM_CRC __attribute__((target("+crc")))
#endif

#define ZD_ARM_STEP8(c, word) __crc32cd((c), (word))
#define ZD_ARM_STEP1(c, byte) __crc32cb((c), (byte))

ZD_ARM_CRC uint32_t UpdateHardware(uint32_t crc, const uint8_t* p, size_t size) {
  ZD_CRC_UPDATE_BODY(ZD_ARM_STEP8, ZD_ARM_STEP1);
}

bool CpuHasCrcInstructions() { return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0; }

#endif

struct Implementation {
  UpdateFunction update;
  const char* name;
};

Implementation ChooseImplementation() {
  const char* portable = getenv("ZELK_CRC32C_PORTABLE");
  if (portable == nullptr || strcmp(portable, "1") != 0) {
#if defined(__x86_64__)
    if (CpuHasCrcInstructions()) return {UpdateHardware, "SSE4.2 crc32"};
#elif defined(__aarch64__)
    if (CpuHasCrcInstructions()) return {UpdateHardware, "Armv8 CRC32C"};
#endif
  }
  return {UpdatePortable, "portable"};
}

const Implementation& Chosen() {
  static const Implementation chosen = ChooseImplementation();
  return chosen;
}

}  // namespace

uint32_t ZDCrc32c(uint32_t crc, const void* data, size_t size) {
  return ~Chosen().update(~crc, static_cast<const uint8_t*>(data), size);
}

uint32_t ZDCrc32cPortable(uint32_t crc, const void* data, size_t size) {
  return ~UpdatePortable(~crc, static_cast<const uint8_t*>(data), size);
}

uint32_t ZDCrc32cCombine(uint32_t crcA, uint32_t crcB, uint64_t lengthB) {
  return MultiplyModP(ShiftFactor(lengthB), crcA) ^ crcB;
}

const char* ZDCrc32cImplementation() { return Chosen().name; }
