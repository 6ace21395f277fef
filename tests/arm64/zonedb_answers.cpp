// Prints, for a grid of points over a database (and the columns of the
// meridian and the rows of the south pole), every record's code, zone
// offset and value, the safezone's bits, and the fallback text, together with
// the digest of the file by the SHA-1 code and its CRC-32C by the CRC code
// this CPU uses. Built for two architectures, the outputs must be identical:
// the lookup's single-precision steps are rounded one by one on every target.
// With an index file (written on any of them) the lookups go through it,
// mapped, and must answer the same again.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "timezone/crc32c.h"
#include "timezone/etc_area.h"
#include "timezone/sha1.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: zonedb_answers DATABASE [INDEX]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  SHA1State state;
  memset(&state, 0, sizeof(state));
  uint8_t digest[kSHA1HashSize];
  SHA1Reset(&state);
  SHA1Input(&state, bytes.data(), static_cast<uint32_t>(bytes.size()));
  SHA1Result(&state, digest);
  printf("sha1 ");
  for (uint8_t b : digest) printf("%02x", b);
  printf("\ncrc32c %08x\n", ZDCrc32c(0, bytes.data(), bytes.size()));

  ZDDatabase* db = argc == 3 ? ZDOpenDatabaseUnindexed(argv[1]) : ZDOpenDatabase(argv[1]);
  if (db == nullptr) {
    fprintf(stderr, "zonedb_answers: cannot open %s\n", argv[1]);
    return 1;
  }
  if (argc == 3) {
    const ZDIndexStatus status = ZDAttachIndexFile(db, argv[2]);
    if (status != ZDIndexStatus::Ok) {
      fprintf(stderr, "zonedb_answers: index %s: %s\n", argv[2], ZDIndexStatusToString(status));
      return 1;
    }
  }
  const auto answer = [db](const char* label, int i, int j, float lat, float lon) {
    float safezone = 0;
    ZDResult* results = ZDLookup(db, lat, lon, &safezone);
    uint32_t bits;
    memcpy(&bits, &safezone, sizeof(bits));
    printf("%s%d %d %08x", label, i, j, bits);
    for (ZDResult* r = results; r->code != ZDLookupResult::End; ++r) {
      printf(" %d@%u=%s", static_cast<int>(r->code), r->zoneOffset,
             r->values && r->values[0] ? r->values[0] : "-");
    }
    if (results[0].code == ZDLookupResult::End) printf(" %s", GetEtcAreaTimezone(db, lon, lat));
    printf("\n");
    ZDFreeResults(results);
  };
  for (int i = 0; i <= 300; ++i) {
    for (int j = 0; j <= 300; ++j) answer("", i, j, -3.0f + 0.027f * i, -2.0f + 0.0291f * j);
  }
  // The meridian's columns (+-180 and the units next to them: the test point
  // of a point within 3 units east of -180 is taken on the +180 side) and
  // the rows of the south pole, its first unit north and beyond it.
  const float meridian[] = {-180.0f,    -179.99998f, -179.9999f, -179.9998f, -179.9997f,
                            -179.9995f, -179.5f,     179.5f,     179.9995f,  179.9997f,
                            179.9999f,  180.0f,      -180.001f,  180.001f};
  for (int i = 0; i <= 300; ++i) {
    for (int k = 0; k < static_cast<int>(sizeof(meridian) / sizeof(meridian[0])); ++k) {
      answer("m", i, k, -3.0f + 0.027f * i, meridian[k]);
    }
  }
  const float pole[] = {-90.0f, -89.99991f, -89.9999f, -89.5f, -90.0001f};
  for (int k = 0; k < static_cast<int>(sizeof(pole) / sizeof(pole[0])); ++k) {
    for (int j = 0; j <= 300; ++j) answer("p", k, j, pole[k], -180.0f + 1.2f * j);
  }
  ZDCloseDatabase(db);
  return 0;
}
