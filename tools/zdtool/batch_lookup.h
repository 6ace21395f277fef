// `zdtool lookup DB [FILE|-]`: the answers of every point read, in input
// order, from one thread or from several.
#pragma once

#include <string>

#include "common/point_input.h"
#include "timezone/zonedb.h"

namespace zdtool {

// The most lookup threads -j takes.
constexpr unsigned kMaxJobs = 256;

// The processors this process may run on (at least 1).
unsigned DefaultJobs();

// What became of one point's answer.
enum class Answered {
  kYes,
  kDamagedRecord,  // a zone holding the point has a record that cannot be read
  kNoMemory,
};

// Appends the answer line of one point: "LAT<TAB>LON<TAB>ZONES\n", or its
// JSON Lines object. A point whose zones cannot all be named gets no line:
// kDamagedRecord, with `why` saying which record.
Answered AppendAnswer(const ZDDatabase* db, const zelk::tool::Point& point, bool json,
                      std::string* out, std::string* why);

// The results' first zone record that cannot be read, or nullptr. A record
// whose id is missing for want of memory is not one.
const ZDResult* FirstUnreadableRecord(const ZDDatabase* db, const ZDResult* results);

// "the zone record at offset N cannot be read (the database is damaged: see
// zdtool verify)".
std::string UnreadableRecordText(const ZDResult& record);

// Answers every point of the lines read from `fd` on standard output; a bad
// line, or a point whose zone record cannot be read, gets "zdtool: NAME:N:
// WHY" on standard error after the answers of the lines before it. With jobs > 1 one thread reads,
// `jobs` threads parse and look up blocks of lines, and the calling thread writes the answers in
// input order: the bytes on both streams are those of jobs = 1. Answers are written out whenever
// the tool would otherwise wait (for input, or for the answers of the next block). Returns the exit
// status: 0, or 1 for a bad line, an unreadable record, a read or write that failed, or no memory
// (the error then comes last).
int LookUpBatch(const ZDDatabase* db, int fd, const std::string& name, bool json, unsigned jobs);

}  // namespace zdtool
