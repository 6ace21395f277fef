// CRC-32C (Castagnoli polynomial 0x1EDC6F41, reflected, initial value and
// final xor 0xFFFFFFFF), the check of the zone database's index file. Uses
// the CPU's crc32 instructions where it has them (SSE4.2 on x86-64, the
// Armv8 CRC extension on arm64), else portable table code.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC of `size` bytes following a CRC `crc` of the bytes before them
// (0 for the first piece): ZDCrc32c(ZDCrc32c(0, a, n), a + n, m) equals
// ZDCrc32c(0, a, n + m).
uint32_t ZDCrc32c(uint32_t crc, const void* data, size_t size);

// The same through the portable code, whatever the CPU.
uint32_t ZDCrc32cPortable(uint32_t crc, const void* data, size_t size);

// The CRC of the concatenation A B from crcA, crcB and B's length.
uint32_t ZDCrc32cCombine(uint32_t crcA, uint32_t crcB, uint64_t lengthB);

// Which code ZDCrc32c runs: the CPU's instructions where it has them, else
// (or with ZELK_CRC32C_PORTABLE=1 in the environment) the portable code.
const char* ZDCrc32cImplementation();
