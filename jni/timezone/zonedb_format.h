// Layout constants of the zone database file and the conversion of degrees
// into its fixed-point units. Shared by the reader (zonedb.cpp, etc_area.cpp)
// and the writer in tools/zdtool, so both sides agree on every byte.
#pragma once

#include <cstddef>
#include <cstdint>

// "PLB" at offset 0.
constexpr uint8_t kZDMagic[3] = {0x50, 0x4C, 0x42};
constexpr size_t kZDMagicSize = sizeof(kZDMagic);

// Magic, table type, version, precision and field count.
constexpr uint32_t kZDFixedHeaderSize = 7;

// The SHA-1 digest of every byte before it ends the file.
constexpr uint32_t kZDDigestSize = 20;

// Smallest file that can hold one data byte and the digest.
constexpr int64_t kZDMinFileSize = kZDDigestSize + 1;

// Every text byte of a string is stored XOR this byte; lengths and
// references are stored plain.
constexpr uint8_t kZDTextMask = 0xA5;

// A string number below this is the length of inline text; at or above it,
// the number minus this is an offset into the metadata region.
constexpr uint32_t kZDFirstReference = 256;
constexpr uint32_t kZDMaxInlineLength = kZDFirstReference - 1;
constexpr uint32_t kZDMaxReferencedLength = 256;

// Five 7-bit groups already cover 32 bits; a longer number is damage.
constexpr uint32_t kZDMaxNumberBytes = 5;

// A polygon with more vertices than this is treated as damage by the lookup.
constexpr uint32_t kZDMaxPolygonVertices = 1000000;

// The scale 1 << (precision - 1) must be a positive signed 32-bit number.
constexpr uint8_t kZDMinPrecision = 1;
constexpr uint8_t kZDMaxPrecision = 31;
constexpr uint8_t kZDDefaultPrecision = 21;

// Float to integer, truncating toward zero. Out-of-range values saturate at
// the integer's limits and NaN gives 0, the way the arm64 conversion
// instruction behaves, so that host and device agree on any input.
int32_t ZDSaturateToInt32(float value);
int64_t ZDSaturateToInt64(float value);

// 1 << (precision - 1) in single precision; precision must be 1..31.
float ZDScale(uint8_t precision);

// Degrees to database units in single precision: (degrees / 90) * scale for a
// latitude, (degrees / 180) * scale for a longitude, truncated toward zero.
int32_t ZDLatitudeToUnits(float latitude, float scale);
int32_t ZDLongitudeToUnits(float longitude, float scale);
