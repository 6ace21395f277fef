#include "zdtool/batch_lookup.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/point_input.h"
#include "common/table_input.h"
#include "common/tool_cli.h"
#include "zdtool/block_lookup.h"
#include "zelkzone_private.h"

namespace zdtool {

namespace {

using zelk::tool::BlockReader;
using zelk::tool::PointLine;
using zelk::tool::RecordReader;
using zelk::tool::TableRecord;

// A block of whole lines (or of whole records, and where each lies), and
// the number of its first line.
struct Block {
  uint64_t sequence = 0;
  uint64_t firstLine = 1;
  std::string bytes;
  std::vector<TableRecord> records;  // of a table

  bool empty() const { return bytes.empty() && records.empty(); }
};

// Where the blocks come from; used by one thread at a time.
class Source {
 public:
  virtual ~Source() = default;
  // As BlockReader::Next.
  virtual bool Next(Block* block, std::string* error) = 0;
};

uint64_t LinesEnded(const std::string& bytes) {
  return static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

class LineSource final : public Source {
 public:
  explicit LineSource(int fd) : reader_(fd) {}
  bool Next(Block* block, std::string* error) override {
    const bool more = reader_.Next(&block->bytes, error);
    block->firstLine = line_;
    line_ += LinesEnded(block->bytes);
    return more;
  }

 private:
  BlockReader reader_;
  uint64_t line_ = 1;
};

// The records after the header: first those read with it, then the rest.
class TableSource final : public Source {
 public:
  TableSource(RecordReader* reader, Block first, bool more)
      : reader_(reader), first_(std::move(first)), more_(more) {}
  bool Next(Block* block, std::string* error) override {
    if (!firstGiven_) {
      firstGiven_ = true;
      *block = std::move(first_);
      return more_;
    }
    return more_ && reader_->Next(&block->bytes, &block->records, error);
  }

 private:
  RecordReader* reader_;
  Block first_;
  bool more_;
  bool firstGiven_ = false;
};

// What the header of a table gave.
struct Table {
  char delimiter = ',';
  size_t columns = 0;
  size_t lat = 0, lon = 0;
  // For JSON Lines: {"NAME": for the first column, ,"NAME": for the others.
  std::vector<std::string> keys;
};

// What every block of a run is answered with.
struct Job {
  const ZDDatabase* db;
  const zelkzone_db* handle;  // the library's on db, for its batch call
  std::string name;           // of the input, in error lines
  const BatchOptions* options;
  const Table* table;  // null: one LAT LON a line
};

// A line of a block of LAT LON lines that is a point, its texts in the
// block's bytes (its numbers are the lookup's), or a bad line.
struct LineItem {
  uint64_t number = 0;
  std::string_view latText, lonText;
  bool bad = false;
};

// A row of a table's block, split and read.
struct RowItem {
  const TableRecord* record = nullptr;
  std::vector<std::string> fields;
  bool split = false;  // the fields are the header's columns
  bool good = false;   // the latitude and longitude were read: the row is a point
  std::string why;
};

// What a thread keeps from block to block: the lookups of a block in one
// call of the library, and room for its lines or rows (used again, so that
// their strings keep their memory).
struct Scratch {
  explicit Scratch(const Job& job)
      : lookup(job.handle, job.db, job.options->columns,
               job.options->json || job.options->columns.codes) {}
  BlockLookup lookup;
  std::vector<LineItem> lines;
  std::vector<std::string> whys;  // of the bad lines, in order
  std::vector<RowItem> rows;
};

// What a block gives: its answers, the error lines that go between them,
// and, when the run cannot go on, why.
struct BlockAnswers {
  std::string out;
  std::vector<std::pair<size_t, std::string>> errors;  // each before out[first]
  uint64_t bad = 0;
  std::string failure;
};

void AddError(const Job& job, uint64_t line, const std::string& why, BlockAnswers* answers) {
  ++answers->bad;
  answers->errors.emplace_back(answers->out.size(),
                               "zdtool: " + job.name + ":" + std::to_string(line) + ": " + why);
}

// Reads the block's lines into scratch->lines (the points and the bad
// lines, in order) and their points into its lookup: the number of items.
size_t ReadLines(const Block& block, Scratch* scratch) {
  std::vector<LineItem>& items = scratch->lines;
  scratch->lookup.Clear();
  zelk::tool::PointView point;
  std::string why;
  size_t count = 0, bad = 0;
  uint64_t number = block.firstLine;
  const std::string& bytes = block.bytes;
  for (size_t position = 0; position < bytes.size(); ++number) {
    const void* newline = memchr(bytes.data() + position, '\n', bytes.size() - position);
    const size_t end = newline != nullptr
                           ? static_cast<size_t>(static_cast<const char*>(newline) - bytes.data())
                           : bytes.size();
    const std::string_view line(bytes.data() + position, end - position);
    position = end + 1;
    const PointLine kind = zelk::tool::ParsePointLine(line, &point, &why);
    if (kind == PointLine::kNone) continue;
    if (items.size() <= count) items.emplace_back();
    LineItem& item = items[count++];
    item.number = number;
    item.bad = kind == PointLine::kBad;
    if (item.bad) {
      if (scratch->whys.size() <= bad) scratch->whys.emplace_back();
      scratch->whys[bad++].swap(why);
    } else {
      item.latText = point.latText;
      item.lonText = point.lonText;
      scratch->lookup.Add(point.lat, point.lon);
    }
  }
  return count;
}

void AnswerLines(const Job& job, const Block& block, Scratch* scratch, BlockAnswers* answers) {
  const BatchOptions& options = *job.options;
  const size_t count = ReadLines(block, scratch);
  scratch->lookup.LookUp();
  PointAnswer answer;
  std::string why;
  size_t points = 0, bad = 0;
  for (size_t i = 0; i < count; ++i) {
    const LineItem& item = scratch->lines[i];
    if (item.bad) {
      const std::string& lineWhy = scratch->whys[bad++];
      AddError(job, item.number, lineWhy, answers);
      if (options.json) AppendJsonError(item.number, lineWhy, &answers->out);
      continue;
    }
    const size_t point = points++;
    switch (scratch->lookup.Answer(point, &answer, &why)) {
      case Answered::kYes:
        break;
      case Answered::kDamagedRecord:
        AddError(job, item.number, why, answers);
        if (options.json) AppendJsonError(item.number, why, &answers->out);
        continue;
      case Answered::kNoMemory:
        answers->failure = "out of memory";
        return;
    }
    if (options.json) {
      answers->out += "{\"lat\":";
      AppendNumber(scratch->lookup.latitude(point), &answers->out);
      answers->out += ",\"lon\":";
      AppendNumber(scratch->lookup.longitude(point), &answers->out);
      AppendJsonAnswer(answer, options.columns, &answers->out);
    } else {
      AppendTextAnswer(item.latText, item.lonText, answer, options.columns, &answers->out);
    }
  }
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The row's fields as the table writes them; none known: as many empty ones.
void AppendRowFields(const Table& table, const std::vector<std::string>* fields, std::string* out) {
  if (fields == nullptr) {
    out->append(table.columns - 1, table.delimiter);
    return;
  }
  for (size_t i = 0; i < fields->size(); ++i) {
    if (i > 0) out->push_back(table.delimiter);
    zelk::tool::AppendTableField((*fields)[i], table.delimiter, out);
  }
}

std::string TooLong(const TableRecord& record, const char* what) {
  return std::string(what) + " is longer than " + std::to_string(zelk::tool::kMaxRecordBytes) +
         " bytes" + (record.openQuote ? " (a quote left open?)" : "");
}

// Splits and reads the block's rows into scratch->rows and their points
// into its lookup: the number of rows (blank lines are none).
size_t ReadRows(const Table& table, const Block& block, Scratch* scratch) {
  std::vector<RowItem>& rows = scratch->rows;
  scratch->lookup.Clear();
  size_t count = 0;
  for (const TableRecord& record : block.records) {
    if (!record.tooLong && record.size == 0) continue;  // a blank line is no row
    if (rows.size() <= count) rows.emplace_back();
    RowItem& row = rows[count++];
    row.record = &record;
    row.split = row.good = false;
    double lat = 0, lon = 0;
    if (record.tooLong) {
      row.why = TooLong(record, "the row");
    } else if (zelk::tool::SplitRecord(
                   std::string_view(block.bytes).substr(record.offset, record.size),
                   table.delimiter, &row.fields, &row.why)) {
      if (row.fields.size() != table.columns) {
        row.why = "the row has " + std::to_string(row.fields.size()) + " fields, the header " +
                  std::to_string(table.columns);
      } else {
        row.split = true;
        row.good = zelk::tool::ParseCoordinate(Trimmed(row.fields[table.lat]), 90, "latitude", &lat,
                                               &row.why) &&
                   zelk::tool::ParseCoordinate(Trimmed(row.fields[table.lon]), 180, "longitude",
                                               &lon, &row.why);
      }
    }
    if (row.good) scratch->lookup.Add(lat, lon);
  }
  return count;
}

void AnswerRows(const Job& job, const Block& block, Scratch* scratch, BlockAnswers* answers) {
  const BatchOptions& options = *job.options;
  const Table& table = *job.table;
  const size_t count = ReadRows(table, block, scratch);
  scratch->lookup.LookUp();
  PointAnswer answer;
  size_t points = 0;
  for (size_t i = 0; i < count; ++i) {
    RowItem& row = scratch->rows[i];
    bool good = row.good;
    if (good) {
      switch (scratch->lookup.Answer(points++, &answer, &row.why)) {
        case Answered::kYes:
          break;
        case Answered::kDamagedRecord:
          good = false;
          break;
        case Answered::kNoMemory:
          answers->failure = "out of memory";
          return;
      }
    }
    const std::vector<std::string>& fields = row.fields;
    if (!good) {
      AddError(job, row.record->line, row.why, answers);
      if (options.json) {
        AppendJsonError(row.record->line, row.why, &answers->out);
      } else {
        AppendRowFields(table, row.split ? &fields : nullptr, &answers->out);
        AppendTableError(row.why, options.columns, table.delimiter, &answers->out);
      }
      continue;
    }
    if (options.json) {
      for (size_t f = 0; f < fields.size(); ++f) {
        answers->out += table.keys[f];
        AppendJsonString(fields[f], &answers->out);
      }
      AppendJsonAnswer(answer, options.columns, &answers->out);
    } else {
      AppendRowFields(table, &fields, &answers->out);
      AppendTableAnswer(answer, options.columns, table.delimiter, &answers->out);
    }
  }
}

void AnswerBlock(const Job& job, const Block& block, Scratch* scratch, BlockAnswers* answers) {
  if (job.table != nullptr) {
    AnswerRows(job, block, scratch, answers);
  } else {
    AnswerLines(job, block, scratch, answers);
  }
}

bool WriteAnswers(const char* data, size_t size, std::string* error) {
  if (size == 0 || fwrite(data, 1, size, stdout) == size) return true;
  *error = "cannot write the answers: " + zelk::tool::ErrnoText();
  return false;
}

bool FlushAnswers(std::string* error) {
  if (fflush(stdout) == 0) return true;
  *error = "cannot write the answers: " + zelk::tool::ErrnoText();
  return false;
}

// Writes a block's answers and error lines in input order: the answers
// before an error line are out before it.
bool Emit(const BlockAnswers& answers, std::string* error) {
  size_t done = 0;
  for (const auto& [at, line] : answers.errors) {
    if (!WriteAnswers(answers.out.data() + done, at - done, error) || !FlushAnswers(error))
      return false;
    fprintf(stderr, "%s\n", line.c_str());
    done = at;
  }
  if (!WriteAnswers(answers.out.data() + done, answers.out.size() - done, error)) return false;
  if (!answers.failure.empty()) {
    *error = answers.failure;
    return false;
  }
  return true;
}

int Finish(const std::string& error, uint64_t bad) {
  std::string why = error;
  if (why.empty() && !FlushAnswers(&why)) return zelk::tool::Failure("zdtool", why);
  if (!why.empty()) {
    std::string ignored;
    FlushAnswers(&ignored);  // what was answered stays answered
    return zelk::tool::Failure("zdtool", why);
  }
  return bad > 0 ? zelk::tool::kExitFailure : zelk::tool::kExitOk;
}

int LookUpSerially(const Job& job, Source* source) {
  Block block;
  std::string error;
  uint64_t bad = 0;
  Scratch scratch(job);
  while (true) {
    const bool more = source->Next(&block, &error);
    if (!block.empty()) {
      BlockAnswers answers;
      AnswerBlock(job, block, &scratch, &answers);
      bad += answers.bad;
      if (!Emit(answers, &error)) return Finish(error, bad);
    }
    if (!more) break;
    // The next read may wait: the answers so far go out first.
    if (!FlushAnswers(&error)) return Finish(error, bad);
  }
  return Finish(error, bad);
}

// One reading thread, `jobs` threads that parse and look up, and the caller's
// thread writing the answers of block after block in order. Blocks in flight
// (read and not yet written) are bounded, and so is the memory. When fewer
// threads can be started than asked for, the run goes on with those.
class Pipeline {
 public:
  Pipeline(const Job& job, unsigned jobs) : job_(job), jobs_(jobs), inFlight_(2 * jobs + 2) {}

  // False when not even one thread could be started (nothing was read).
  bool Start(Source* source) {
    // As many workers as can be had, at least one; then the reader.
    try {
      while (workers_.size() < jobs_) workers_.emplace_back(&Pipeline::Work, this);
    } catch (const std::system_error&) {
    }
    if (!workers_.empty()) {
      try {
        reader_ = std::thread(&Pipeline::Read, this, source);
        return true;
      } catch (const std::system_error&) {
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inputOver_ = true;
    }
    work_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    return false;
  }

  int Run() {
    uint64_t bad = 0;
    std::string error;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      const auto ready = done_.find(written_);
      if (ready != done_.end()) {
        const BlockAnswers answers = std::move(ready->second);
        done_.erase(ready);
        lock.unlock();
        bad += answers.bad;
        if (!Emit(answers, &error)) Abandon(error, bad);
        lock.lock();
        ++written_;
        roomForMore_.notify_one();
        continue;
      }
      if (inputOver_ && written_ == handedOut_) break;
      // Nothing to write until the next block is answered: what was written
      // goes out before the wait.
      lock.unlock();
      if (!FlushAnswers(&error)) Abandon(error, bad);
      lock.lock();
      answered_.wait(lock, [this] {
        return done_.count(written_) > 0 || (inputOver_ && written_ == handedOut_);
      });
    }
    lock.unlock();
    reader_.join();
    for (std::thread& worker : workers_) worker.join();
    return Finish(readError_, bad);
  }

 private:
  void Read(Source* source) {
    std::string error;
    while (true) {
      Block block;
      const bool more = source->Next(&block, &error);
      if (!block.empty()) {
        std::unique_lock<std::mutex> lock(mutex_);
        roomForMore_.wait(lock, [this] { return handedOut_ - written_ < inFlight_; });
        block.sequence = handedOut_++;
        queue_.push_back(std::move(block));
        work_.notify_one();
      }
      if (!more) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    readError_ = error;
    inputOver_ = true;
    work_.notify_all();
    answered_.notify_all();
  }

  void Work() {
    Scratch scratch(job_);
    while (true) {
      Block block;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [this] { return !queue_.empty() || inputOver_; });
        if (queue_.empty()) return;
        block = std::move(queue_.front());
        queue_.pop_front();
      }
      BlockAnswers answers;
      AnswerBlock(job_, block, &scratch, &answers);
      std::lock_guard<std::mutex> lock(mutex_);
      done_.emplace(block.sequence, std::move(answers));
      if (block.sequence == written_) answered_.notify_one();
    }
  }

  // A write failed (or a lookup ran out of memory): the reader may be
  // waiting for input that never comes, so the process ends here, with the
  // one error line.
  [[noreturn]] static void Abandon(const std::string& error, uint64_t bad) {
    Finish(error, bad);
    fflush(stderr);
    _exit(zelk::tool::kExitFailure);
  }

  const Job job_;
  const unsigned jobs_;
  const uint64_t inFlight_;
  std::thread reader_;
  std::vector<std::thread> workers_;

  std::mutex mutex_;
  std::condition_variable work_, answered_, roomForMore_;
  std::deque<Block> queue_;
  std::map<uint64_t, BlockAnswers> done_;  // by sequence, until written
  uint64_t handedOut_ = 0;
  uint64_t written_ = 0;
  bool inputOver_ = false;
  std::string readError_;
};

int Run(const Job& job, Source* source, unsigned jobs) {
  if (jobs > 1) {
    Pipeline pipeline(job, jobs);
    if (pipeline.Start(source)) return pipeline.Run();
  }
  // One thread, also when no other could be started.
  return LookUpSerially(job, source);
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Reads up to the table's header, takes its columns from it, writes the
// output's header (of a table) and answers the rows.
int RunTable(Job job, int fd, unsigned jobs) {
  const BatchOptions& options = *job.options;
  RecordReader reader(fd, options.delimiter);
  Block block;
  std::string error;
  bool more = true;
  size_t at = 0;  // the header's record in the block
  bool found = false;
  while (!found && more) {
    more = reader.Next(&block.bytes, &block.records, &error);
    for (at = 0; at < block.records.size() && !found; ++at) {
      found = block.records[at].tooLong || block.records[at].size > 0;  // blank lines before it
    }
  }
  if (!error.empty()) return Finish(error, 0);
  if (!found) {
    return zelk::tool::Failure(
        "zdtool", job.name + ": no header line (a table's first line names its columns)");
  }
  const TableRecord header = block.records[at - 1];
  block.records.erase(block.records.begin(), block.records.begin() + static_cast<long>(at));
  auto headerError = [&job, &header](const std::string& why) {
    return zelk::tool::Failure("zdtool", job.name + ":" + std::to_string(header.line) + ": " + why);
  };
  if (header.tooLong) return headerError(TooLong(header, "the header"));
  std::vector<std::string> names;
  std::string why;
  if (!zelk::tool::SplitRecord(std::string_view(block.bytes).substr(header.offset, header.size),
                               options.delimiter, &names, &why)) {
    return headerError("the header's " + why);
  }
  Table table;
  table.delimiter = options.delimiter;
  table.columns = names.size();
  if (!zelk::tool::FindColumn(names, options.latColumn, {"lat", "latitude"}, "latitude", "--lat",
                              &table.lat, &why) ||
      !zelk::tool::FindColumn(names, options.lonColumn, {"lon", "lng", "long", "longitude"},
                              "longitude", "--lon", &table.lon, &why)) {
    return headerError(why);
  }
  if (table.lat == table.lon) {
    return headerError("the latitude and the longitude would both be column " +
                       std::to_string(table.lat + 1));
  }
  // The answers' names must not be the input's too.
  std::vector<std::string> added = AnswerColumnNames(options.columns);
  added.push_back(options.json ? "fallback" : kErrorColumn);
  for (const std::string& name : names) {
    if (Contains(added, name)) {
      return headerError("the header has a column named '" + zelk::tool::Shown(name) +
                         "', which the answers add: rename it");
    }
  }
  if (options.json) {
    std::set<std::string> seen;
    for (size_t i = 0; i < names.size(); ++i) {
      if (!seen.insert(names[i]).second) {
        return headerError("the header names '" + zelk::tool::Shown(names[i]) +
                           "' twice: the members of a JSON object need names of their own");
      }
      std::string key = i == 0 ? "{" : ",";
      AppendJsonString(names[i], &key);
      key.push_back(':');
      table.keys.push_back(std::move(key));
    }
  } else {
    std::string line;
    AppendRowFields(table, &names, &line);
    for (const std::string& name : added) {
      line.push_back(table.delimiter);
      zelk::tool::AppendTableField(name, table.delimiter, &line);
    }
    line.push_back('\n');
    if (!WriteAnswers(line.data(), line.size(), &error)) return Finish(error, 0);
  }
  job.table = &table;
  TableSource source(&reader, std::move(block), more);
  return Run(job, &source, jobs);
}

}  // namespace

unsigned DefaultJobs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return std::min<unsigned>(static_cast<unsigned>(count), kMaxJobs);
  }
  return std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kMaxJobs);
}

int LookUpBatch(const ZDDatabase* db, int fd, const std::string& name, const BatchOptions& options,
                unsigned jobs) {
  // The library's handle on the database, for its batch call; without one
  // (no memory) every point is looked up on its own, with the same answers.
  const std::unique_ptr<zelkzone_db, void (*)(zelkzone_db*)> handle(zelkzone_private::Borrow(db),
                                                                    zelkzone_close);
  const Job job{db, handle.get(), name, &options, nullptr};
  if (options.delimiter != 0) return RunTable(job, fd, jobs);
  LineSource source(fd);
  return Run(job, &source, jobs);
}

}  // namespace zdtool
