/*
 * Gathers the distinct zone record offsets from the index, then turns them into ids that are
 * sorted and printed. A bad entry or unreadable id sets the returned status, yet the ids that
 * could be read are still printed.
 */
#include "zdtool/zones_command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/tool_cli.h"
#include "timezone/zonedb_index_entries.h"

namespace zdtool {

int ListZones(const ZDDatabase* db) {
  int status = zelk::tool::kExitOk;
  std::set<uint32_t> records;  // zone record offsets
  zd::EntryReader reader = zd::StartEntries(db);
  for (uint64_t number = 1;; ++number) {
    zd::ZDIndexEntry entry;
    const zd::EntryRead read = zd::ReadEntryBox(&reader, &entry);
    if (read == zd::EntryRead::End) break;
    if (read == zd::EntryRead::Bad) {
      status = zelk::tool::Failure("zdtool", "index entry " + std::to_string(number) +
                                                 " cannot be read or is out of order: the "
                                                 "entries after it are not looked at");
      break;
    }
    // Entries read as neither kept, bad nor end add no record but still advance number, so an
    // error gives the position among all entries read.
    if (read == zd::EntryRead::Kept) records.insert(entry.zoneRun);
  }
  std::vector<std::string> ids;
  for (const uint32_t record : records) {
    uint32_t position = db->metadataOffset + record;
    char* id = ZDParseString(db, &position);
    if (id == nullptr) {
      status = zelk::tool::Failure("zdtool", "the id of the zone record at offset " +
                                                 std::to_string(record) + " cannot be read");
      continue;
    }
    ids.emplace_back(id);
    free(id);
  }
  std::sort(ids.begin(), ids.end());
  // The set merged only equal offsets; records at offsets 10 and 40 with the same id would still
  // give two neighbours here.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // The first write that fails is told, with its cause.
  for (const std::string& id : ids) {
    if (fwrite(id.data(), 1, id.size(), stdout) != id.size() || fputc('\n', stdout) == EOF) break;
  }
  // Buffered output may fail only when flushed. Testing ferror first skips the flush after a
  // failed write, which could replace errno.
  if (ferror(stdout) || fflush(stdout) != 0) {
    return zelk::tool::Failure("zdtool",
                               "cannot write standard output: " + zelk::tool::ErrnoText());
  }
  return status;
}

}  // namespace zdtool
