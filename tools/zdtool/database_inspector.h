// Reads a zone database file on its own terms, independently of the lookup
// reader: header, regions, every index entry, zone record and polygon, and
// the digest. Used by `zdtool info` and `zdtool verify`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zdtool {

struct DatabaseReport {
  uint64_t fileSize = 0;
  bool headerRead = false;  // the fields below up to dataSize are set
  uint8_t tableType = 0;
  uint8_t version = 0;
  uint8_t precision = 0;
  std::vector<std::string> fieldNames;  // "(unreadable)" for a damaged name
  std::string notice;
  uint32_t indexOffset = 0;
  uint32_t indexSize = 0;
  uint32_t metadataSize = 0;
  uint32_t dataSize = 0;

  uint64_t entries = 0;
  uint64_t zones = 0;  // distinct zone records named by the index
  uint64_t vertices = 0;

  bool structureValid = false;
  std::string problem;  // the first structural fault found

  bool digestValid = false;
  uint8_t storedDigest[20] = {};
  uint8_t computedDigest[20] = {};
};

// Checks the bytes of a whole file. Structure problems are reported in the
// report, never by crashing or reading outside `bytes`.
DatabaseReport InspectDatabase(const std::vector<uint8_t>& bytes);

// Lowercase hexadecimal of `count` bytes, as digests are printed.
std::string Hex(const uint8_t* bytes, size_t count);

}  // namespace zdtool
