#include "zdtool/batch_lookup.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/tool_cli.h"
#include "timezone/etc_area.h"

namespace zdtool {

namespace {

using zelk::tool::BlockReader;
using zelk::tool::Point;
using zelk::tool::PointLine;

// The band zone without its quote characters: "\"Etc/GMT+2\"" -> Etc/GMT+2.
std::string_view Unquoted(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  return text;
}

void AppendJsonString(std::string_view text, std::string* out) {
  out->push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x20) {
      char escape[8];
      snprintf(escape, sizeof(escape), "\\u%04x", c);
      *out += escape;
      ++i;
    } else if (c < 0x80) {
      out->push_back(static_cast<char>(c));
      ++i;
    } else {
      // A well-formed UTF-8 sequence is kept; any other byte becomes U+FFFD.
      const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      bool valid = length > 0 && c <= 0xF4 && i + length <= text.size();
      for (size_t k = 1; valid && k < length; ++k)
        valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      if (valid) {
        out->append(text, i, length);
        i += length;
      } else {
        *out += "\xEF\xBF\xBD";
        ++i;
      }
    }
  }
  out->push_back('"');
}

void AppendNumber(double value, std::string* out) {
  char digits[32];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out->append(digits, result.ptr);
}

// One block of whole lines and the number of its first line.
struct Block {
  uint64_t sequence = 0;
  uint64_t firstLine = 1;
  std::string bytes;
};

// What a block gives: its answers, the error lines that go between them,
// and, when the run cannot go on, why.
struct BlockAnswers {
  std::string out;
  std::vector<std::pair<size_t, std::string>> errors;  // each before out[first]
  uint64_t bad = 0;
  std::string failure;
};

void AnswerBlock(const ZDDatabase* db, const Block& block, const std::string& name, bool json,
                 BlockAnswers* answers) {
  Point point;
  std::string why;
  uint64_t number = block.firstLine;
  const std::string& bytes = block.bytes;
  for (size_t position = 0; position < bytes.size(); ++number) {
    const void* newline = memchr(bytes.data() + position, '\n', bytes.size() - position);
    const size_t end = newline != nullptr
                           ? static_cast<size_t>(static_cast<const char*>(newline) - bytes.data())
                           : bytes.size();
    const std::string_view line(bytes.data() + position, end - position);
    position = end + 1;
    switch (zelk::tool::ParsePointLine(line, &point, &why)) {
      case PointLine::kNone:
        break;
      case PointLine::kBad:
        ++answers->bad;
        answers->errors.emplace_back(answers->out.size(),
                                     "zdtool: " + name + ":" + std::to_string(number) + ": " + why);
        break;
      case PointLine::kPoint:
        switch (AppendAnswer(db, point, json, &answers->out, &why)) {
          case Answered::kYes:
            break;
          case Answered::kDamagedRecord:
            ++answers->bad;
            answers->errors.emplace_back(
                answers->out.size(), "zdtool: " + name + ":" + std::to_string(number) + ": " + why);
            break;
          case Answered::kNoMemory:
            answers->failure = "out of memory";
            return;
        }
        break;
    }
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

uint64_t LinesEnded(const std::string& bytes) {
  return static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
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

int LookUpSerially(const ZDDatabase* db, int fd, const std::string& name, bool json) {
  BlockReader reader(fd);
  Block block;
  std::string error;
  uint64_t bad = 0;
  while (true) {
    const bool more = reader.Next(&block.bytes, &error);
    if (!block.bytes.empty()) {
      BlockAnswers answers;
      AnswerBlock(db, block, name, json, &answers);
      bad += answers.bad;
      if (!Emit(answers, &error)) return Finish(error, bad);
      block.firstLine += LinesEnded(block.bytes);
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
  Pipeline(const ZDDatabase* db, const std::string& name, bool json, unsigned jobs)
      : db_(db), name_(name), json_(json), jobs_(jobs), inFlight_(2 * jobs + 2) {}

  // False when not even one thread could be started (nothing was read).
  bool Start(int fd) {
    // As many workers as can be had, at least one; then the reader.
    try {
      while (workers_.size() < jobs_) workers_.emplace_back(&Pipeline::Work, this);
    } catch (const std::system_error&) {
    }
    if (!workers_.empty()) {
      try {
        reader_ = std::thread(&Pipeline::Read, this, fd);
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
  void Read(int fd) {
    BlockReader reader(fd);
    uint64_t line = 1;
    std::string error;
    while (true) {
      Block block;
      const bool more = reader.Next(&block.bytes, &error);
      if (!block.bytes.empty()) {
        block.firstLine = line;
        line += LinesEnded(block.bytes);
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
      AnswerBlock(db_, block, name_, json_, &answers);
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

  const ZDDatabase* const db_;
  const std::string name_;
  const bool json_;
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

}  // namespace

unsigned DefaultJobs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return std::min<unsigned>(static_cast<unsigned>(count), kMaxJobs);
  }
  return std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kMaxJobs);
}

const ZDResult* FirstUnreadableRecord(const ZDDatabase* db, const ZDResult* results) {
  for (const ZDResult* record = results; record->code != ZDLookupResult::End; ++record) {
    if (record->values != nullptr && record->values[0] != nullptr) continue;
    if (!ZDZoneValueReadable(db, record->zoneOffset)) return record;
  }
  return nullptr;
}

std::string UnreadableRecordText(const ZDResult& record) {
  return "the zone record at offset " + std::to_string(record.zoneOffset) +
         " cannot be read (the database is damaged: see zdtool verify)";
}

Answered AppendAnswer(const ZDDatabase* db, const Point& point, bool json, std::string* out,
                      std::string* why) {
  const float lat = static_cast<float>(point.lat), lon = static_cast<float>(point.lon);
  ZDResult* results = ZDLookup(db, lat, lon, nullptr);
  if (results == nullptr) return Answered::kNoMemory;
  for (const ZDResult* record = results; record->code != ZDLookupResult::End; ++record) {
    if (record->values != nullptr && record->values[0] != nullptr) continue;
    // A zone without its id: no answer for the point.
    const ZDResult* unreadable = FirstUnreadableRecord(db, results);
    *why = unreadable != nullptr ? UnreadableRecordText(*unreadable) : "";
    ZDFreeResults(results);
    return unreadable != nullptr ? Answered::kDamagedRecord : Answered::kNoMemory;
  }
  const bool fallback = results[0].code == ZDLookupResult::End;
  auto appendZones = [&](auto append) {
    if (fallback) {
      append(Unquoted(GetEtcAreaTimezone(db, lon, lat)));
      return;
    }
    for (const ZDResult* record = results; record->code != ZDLookupResult::End; ++record) {
      append(record->values[0]);
    }
  };
  bool first = true;
  if (json) {
    *out += "{\"lat\":";
    AppendNumber(point.lat, out);
    *out += ",\"lon\":";
    AppendNumber(point.lon, out);
    *out += ",\"zones\":[";
    appendZones([&](std::string_view zone) {
      if (!first) out->push_back(',');
      first = false;
      AppendJsonString(zone, out);
    });
    *out += fallback ? "],\"fallback\":true}\n" : "],\"fallback\":false}\n";
  } else {
    *out += point.latText;
    out->push_back('\t');
    *out += point.lonText;
    out->push_back('\t');
    appendZones([&](std::string_view zone) {
      if (!first) out->push_back(',');
      first = false;
      *out += zone;
    });
    out->push_back('\n');
  }
  ZDFreeResults(results);
  return Answered::kYes;
}

int LookUpBatch(const ZDDatabase* db, int fd, const std::string& name, bool json, unsigned jobs) {
  if (jobs > 1) {
    Pipeline pipeline(db, name, json, jobs);
    if (pipeline.Start(fd)) return pipeline.Run();
  }
  // One thread, also when no other could be started.
  return LookUpSerially(db, fd, name, json);
}

}  // namespace zdtool
