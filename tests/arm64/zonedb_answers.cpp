// Prints, for a grid of points over a database, every record's code, zone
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
  for (int i = 0; i <= 300; ++i) {
    for (int j = 0; j <= 300; ++j) {
      const float lat = -3.0f + 0.027f * i;
      const float lon = -2.0f + 0.0291f * j;
      float safezone = 0;
      ZDResult* results = ZDLookup(db, lat, lon, &safezone);
      uint32_t bits;
      memcpy(&bits, &safezone, sizeof(bits));
      printf("%d %d %08x", i, j, bits);
      for (ZDResult* r = results; r->code != ZDLookupResult::End; ++r) {
        printf(" %d@%u=%s", static_cast<int>(r->code), r->zoneOffset,
               r->values && r->values[0] ? r->values[0] : "-");
      }
      if (results[0].code == ZDLookupResult::End) printf(" %s", GetEtcAreaTimezone(db, lon, lat));
      printf("\n");
      ZDFreeResults(results);
    }
  }
  ZDCloseDatabase(db);
  return 0;
}
