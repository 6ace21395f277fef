// `zdtool lookup DB [FILE|-]`: the answers of every point read, in input
// order, from one thread or from several. The points come one LAT LON a line
// or as the rows of a table with a header.
#pragma once

#include <string>

#include "timezone/zonedb.h"
#include "zdtool/answer_format.h"

namespace zdtool {

// The most lookup threads -j takes.
constexpr unsigned kMaxJobs = 256;

// The processors this process may run on (at least 1).
unsigned DefaultJobs();

// How a batch reads its points and writes their answers.
struct BatchOptions {
  bool json = false;  // JSON Lines
  AnswerColumns columns;
  // 0: one LAT LON a line. Else a table whose fields this byte separates,
  // its first record the header; its rows are written back with the answer
  // columns after theirs (or as JSON Lines objects of strings).
  char delimiter = 0;
  std::string latColumn, lonColumn;  // a name or a 1-based number; empty: the usual names
};

// Answers every point read from `fd` on standard output; a bad line or row,
// or a point whose zone record cannot be read, gets "zdtool: NAME:N: WHY" on
// standard error after the answers of the lines before it, and an answer in
// its place that says so (a JSON Lines error record, a table row with its
// error field), except in the LAT LON text form, which gets none. Each
// block's points are looked up in one call of the library's batch lookup
// (see BlockLookup). With jobs > 1 one thread reads, `jobs` threads parse
// and look up blocks of lines, and the calling thread writes the answers in
// input order: the bytes on both streams are those of jobs = 1. Answers are written out whenever
// the tool would otherwise wait (for input, or for the answers of the next block). Returns the exit
// status: 0, or 1 for a bad line, an unreadable record, a table whose header
// does not give its columns, a read or write that failed, or no memory (the
// error then comes last).
int LookUpBatch(const ZDDatabase* db, int fd, const std::string& name, const BatchOptions& options,
                unsigned jobs);

}  // namespace zdtool
