// zdtool index DB [OUT]: writes the index file of a zone database, by default
// beside it as DB.idx, or on standard output. The file is written whole or not
// at all (temporary file, flush, rename) while the lock file OUT.lock is held;
// an OUT or an OUT.lock that exists and is not a regular file is left alone.
#include "zdtool/index_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/tool_cli.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"
#include "zdtool/atomic_file.h"
#include "zdtool/database_inspector.h"

namespace zdtool {

const char* const kIndexUsage =
    "usage: zdtool index DB [OUT]\n"
    "\n"
    "Writes the index file of the zone database DB to OUT (default: DB.idx; '-':\n"
    "standard output). The file speeds lookups up and is mapped read-only by\n"
    "whoever opens DB with it and trusts it: a file of their own or of root's\n"
    "that no one else may write. It is bound to DB by DB's digest. OUT is\n"
    "replaced only when the whole file is written (a temporary file beside it,\n"
    "flushed and renamed); a directory, link or other file that is not a regular\n"
    "file at OUT is left alone and is an error, and so is one at OUT.lock: the\n"
    "lock file that every writer of the index holds meanwhile (the device's\n"
    "time-zone service too). It stays, and a write waits up to 10 s for another\n"
    "holder. Both files are created 0666 less the umask, so that other users\n"
    "may read them (and map them when root wrote them).\n"
    "Nothing else is written on standard output. DB must be a file: the index is\n"
    "made to be mapped beside one.\n"
    "\n"
    "options:\n"
    "  --help     print this text and exit 0\n"
    "  --version  print the version and exit 0\n"
    "\n"
    "Exit status: 0 written, 1 failed (nothing written), 2 usage error.\n";

namespace {

int Failure(const std::string& message) { return zelk::tool::Failure("zdtool", message); }

// Why DB is not a database the module opens, in one line: the system's
// text, the kind of file, or the first fault of its structure.
std::string WhyNotADatabase(const std::string& database) {
  const int fd = open(database.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot open " + database + ": " + zelk::tool::ErrnoText();
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  const int error = errno;
  close(fd);
  if (!known) return "cannot open " + database + ": " + zelk::tool::ErrnoText(error);
  if (!S_ISREG(st.st_mode)) {
    return "cannot open " + database + ": it " + zelk::tool::DescribeFileType(st.st_mode) +
           ", not a zone database file";
  }
  std::vector<uint8_t> bytes;
  std::string why;
  if (!zdtool::ReadWholeFile(database, &bytes, &why)) return why;
  const zdtool::DatabaseReport report = zdtool::InspectDatabase(bytes);
  if (!report.structureValid) {
    return database + " is not a zone database: " + report.problem + " (see zdtool verify)";
  }
  return database + " cannot be opened as a zone database";
}

// The module's open note is left out: a failure is one line with its cause.
ZDDatabase* OpenQuietly(const std::string& database) {
  FILE* discard = fopen("/dev/null", "we");
  if (discard != nullptr) ZDSetDiagnosticStream(discard);
  ZDDatabase* db = ZDOpenDatabaseUnindexed(database.c_str());
  ZDSetDiagnosticStream(stderr);
  if (discard != nullptr) fclose(discard);
  return db;
}

}  // namespace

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
  if (database == "-") {
    return zelk::tool::UsageError("zdtool", "index reads the database from a file, not from '-'",
                                  "zdtool index");
  }
  const std::string output = operands.size() == 2 ? operands[1] : database + ".idx";
  const bool toStdout = output == "-";
  // What is at OUT is looked at before the work: only a regular file is
  // replaced (the write itself checks again).
  struct stat st;
  if (!toStdout && lstat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Failure("cannot write " + output + ": it " + zelk::tool::DescribeFileType(st.st_mode));
  }
  const std::string lock = output + ".lock";
  if (!toStdout && lstat(lock.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Failure("cannot write " + output + ": " + lock + " " +
                   zelk::tool::DescribeFileType(st.st_mode) + ", not a lock file");
  }
  ZDDatabase* db = OpenQuietly(database);
  if (db == nullptr) return Failure(WhyNotADatabase(database));

  ZDIndexStatus status;
  int error = 0;
  if (toStdout) {
    uint8_t* bytes = nullptr;
    size_t size = 0;
    status = ZDMakeIndexBytes(db, &bytes, &size);
    if (status == ZDIndexStatus::Ok &&
        (fwrite(bytes, 1, size, stdout) != size || fflush(stdout) != 0)) {
      status = ZDIndexStatus::WriteFailed;
      error = errno;
    }
    free(bytes);
  } else {
    status = ZDWriteIndexFile(db, output.c_str());
    error = errno;
  }
  ZDCloseDatabase(db);
  if (status == ZDIndexStatus::Busy) {
    return Failure("cannot write " + output + ": another process held its lock file " + lock +
                   " for " + std::to_string(kZDToolLockWaitMs / 1000) + " s");
  }
  if (status == ZDIndexStatus::WriteFailed) {
    return Failure("cannot write " + std::string(toStdout ? "standard output" : output) + ": " +
                   zelk::tool::ErrnoText(error));
  }
  if (status != ZDIndexStatus::Ok) {
    return Failure("no index for " + database + ": " + ZDIndexStatusToString(status));
  }
  return zelk::tool::kExitOk;
}

}  // namespace zdtool
