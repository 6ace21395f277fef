// zdtool index DB [OUT]: writes the index file of a zone database, by default
// beside it as DB.idx. The file is written whole or not at all (temporary
// file, flush, rename); an OUT that exists and is not a regular file is left
// alone.
#include "zdtool/index_command.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "common/tool_cli.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"

namespace zdtool {

const char* const kIndexUsage =
    "usage: zdtool index DB [OUT]\n"
    "\n"
    "Writes the index file of the zone database DB to OUT (default: DB.idx).\n"
    "The file speeds lookups up and is mapped read-only by whoever opens DB with\n"
    "it; it is bound to DB by DB's digest. OUT is replaced only when the whole\n"
    "file is written (a temporary file beside it, flushed and renamed); a\n"
    "directory, link or other file that is not a regular file at OUT is left\n"
    "alone and is an error. Nothing is written on standard output.\n"
    "\n"
    "options:\n"
    "  --help     print this text and exit 0\n"
    "  --version  print the version and exit 0\n"
    "\n"
    "Exit status: 0 written, 1 failed (nothing written), 2 usage error.\n";

int IndexCommand(int argc, char** argv) {
  std::vector<std::string> operands;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
    } else if (arg == "--") {
      optionsEnd = true;
    } else if (arg == "--help" || arg == "-h") {
      fputs(kIndexUsage, stdout);
      return zelk::tool::kExitOk;
    } else if (arg == "--version") {
      return zelk::tool::PrintVersion("zdtool");
    } else {
      return zelk::tool::UsageError("zdtool", "unknown option " + arg, "zdtool index");
    }
  }
  if (operands.empty() || operands.size() > 2) {
    return zelk::tool::UsageError("zdtool", "index takes a database and an optional output path",
                                  "zdtool index");
  }
  const std::string& database = operands[0];
  const std::string output = operands.size() == 2 ? operands[1] : database + ".idx";
  ZDDatabase* db = ZDOpenDatabaseUnindexed(database.c_str());
  if (db == nullptr) {
    return zelk::tool::Failure("zdtool", "cannot open " + database + " as a zone database");
  }
  const ZDIndexStatus status = ZDWriteIndexFile(db, output.c_str());
  const int error = errno;
  ZDCloseDatabase(db);
  if (status == ZDIndexStatus::WriteFailed) {
    return zelk::tool::Failure("zdtool",
                               "cannot write " + output + ": " + zelk::tool::ErrnoText(error));
  }
  if (status != ZDIndexStatus::Ok) {
    return zelk::tool::Failure("zdtool",
                               "no index for " + database + ": " + ZDIndexStatusToString(status));
  }
  return zelk::tool::kExitOk;
}

}  // namespace zdtool
