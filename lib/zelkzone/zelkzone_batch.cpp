// zelkzone_lookup_many: many points in one call, over the one-point calls.
//
// The points are cut into contiguous shares, one per thread. Each thread
// answers its share into a table of its own (the distinct answers in the
// order it met them, and its points' indexes into it); no lock is taken
// while looking up. The calling thread then merges the shares' tables into
// the caller's in share order, which is the order of the first point of each
// answer whatever the number of threads, and renumbers the indexes.
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zelkzone.h"
#include "zelkzone_private.h"

struct zelkzone_answer_table {
  // A deque keeps each string where it is as the table grows, so the views
  // that key the index stay valid.
  std::deque<std::string> texts;
  std::unordered_map<std::string_view, int32_t> index;
};

namespace {

constexpr unsigned kMaxThreads = 64;
constexpr size_t kPointsPerThread = 4096;

// One thread's points, from begin to end, and their distinct answers in the
// order it met them.
struct Share {
  size_t begin = 0;
  size_t end = 0;
  std::vector<std::string> texts;
  std::unordered_map<std::string, int32_t> index;
};

// Joins the answer's zone ids (or the band) into `key`; the point's code, or
// minus the error when it has no answer.
int32_t AnswerText(const zelkzone_db* db, double latitude, double longitude, std::string* key) {
  zelkzone_answer* answer = zelkzone_lookup(db, latitude, longitude, nullptr);
  if (answer == nullptr) return -zelkzone_last_error();
  key->clear();
  const size_t count = zelkzone_answer_count(answer);
  int32_t code = ZELKZONE_IN_ZONE;
  if (count == 0) {
    *key = zelkzone_fallback_zone(db, latitude, longitude);
    code = ZELKZONE_NOT_IN_ZONE;
  }
  for (size_t i = 0; i < count; ++i) {
    const char* zone = zelkzone_answer_zone(answer, i);
    if (zone == nullptr) {
      code = -ZELKZONE_ERROR_DAMAGED_RECORD;
      break;
    }
    if (i > 0) key->push_back(',');
    key->append(zone);
    const int32_t zoneCode = zelkzone_answer_code(answer, i);
    if (code == ZELKZONE_IN_ZONE) code = zoneCode;
  }
  zelkzone_answer_free(answer);
  return code;
}

void AnswerShare(const zelkzone_db* db, const double* latitudes, const double* longitudes,
                 Share* share, int32_t* answers, int32_t* codes) {
  std::string key;
  // Neighbouring points of a table often share their answer: the last one
  // is compared before the index is hashed.
  int32_t last = ZELKZONE_NO_ANSWER;
  for (size_t i = share->begin; i < share->end; ++i) {
    int32_t code = -ZELKZONE_ERROR_NO_MEMORY;
    int32_t answer = ZELKZONE_NO_ANSWER;
    try {
      code = AnswerText(db, latitudes[i], longitudes[i], &key);
      if (code >= 0 && last >= 0 && share->texts[static_cast<size_t>(last)] == key) {
        answer = last;
      } else if (code >= 0) {
        const auto found = share->index.find(key);
        if (found != share->index.end()) {
          answer = found->second;
        } else {
          answer = static_cast<int32_t>(share->texts.size());
          share->texts.push_back(key);
          try {
            share->index.emplace(key, answer);
          } catch (...) {
            share->texts.pop_back();
            throw;
          }
        }
      }
    } catch (...) {
      // Only memory runs out here; this point goes without its answer.
      code = -ZELKZONE_ERROR_NO_MEMORY;
      answer = ZELKZONE_NO_ANSWER;
    }
    answers[i] = answer;
    if (codes != nullptr) codes[i] = code;
    if (answer >= 0) last = answer;
  }
}

unsigned Processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned ThreadsFor(size_t count, unsigned asked) {
  unsigned threads = asked == 0 ? Processors() : asked;
  threads = std::min(threads, kMaxThreads);
  const size_t most = std::max<size_t>(1, count / kPointsPerThread);
  return static_cast<unsigned>(std::min<size_t>(threads, most));
}

// Adds the shares' answers to the table and renumbers their points' indexes
// from each share's table to the caller's. Throws std::bad_alloc, leaving
// the table as it was, when it cannot grow.
void Merge(std::vector<Share>& shares, zelkzone_answer_table* table, int32_t* answers) {
  const size_t before = table->texts.size();
  std::vector<std::vector<int32_t>> renumbered(shares.size());
  try {
    for (size_t s = 0; s < shares.size(); ++s) {
      renumbered[s].reserve(shares[s].texts.size());
      for (std::string& text : shares[s].texts) {
        const auto found = table->index.find(text);
        if (found != table->index.end()) {
          renumbered[s].push_back(found->second);
          continue;
        }
        if (table->texts.size() >= static_cast<size_t>(INT32_MAX)) throw std::bad_alloc();
        const auto number = static_cast<int32_t>(table->texts.size());
        table->texts.push_back(std::move(text));
        table->index.emplace(table->texts.back(), number);
        renumbered[s].push_back(number);
      }
    }
  } catch (...) {
    while (table->texts.size() > before) {
      table->index.erase(table->texts.back());
      table->texts.pop_back();
    }
    throw;
  }
  for (size_t s = 0; s < shares.size(); ++s) {
    const std::vector<int32_t>& numbers = renumbered[s];
    for (size_t i = shares[s].begin; i < shares[s].end; ++i) {
      if (answers[i] >= 0) answers[i] = numbers[static_cast<size_t>(answers[i])];
    }
  }
}

}  // namespace

extern "C" {

zelkzone_answer_table* zelkzone_answer_table_new(void) {
  return new (std::nothrow) zelkzone_answer_table();
}

void zelkzone_answer_table_free(zelkzone_answer_table* table) { delete table; }

size_t zelkzone_answer_table_count(const zelkzone_answer_table* table) {
  return table != nullptr ? table->texts.size() : 0;
}

const char* zelkzone_answer_table_text(const zelkzone_answer_table* table, size_t i) {
  if (table == nullptr || i >= table->texts.size()) return nullptr;
  return table->texts[i].c_str();
}

int zelkzone_lookup_many(const zelkzone_db* db, const double* latitudes, const double* longitudes,
                         size_t count, unsigned threads, zelkzone_answer_table* table,
                         int32_t* answers, int32_t* codes) {
  if (db == nullptr || table == nullptr || answers == nullptr ||
      (count > 0 && (latitudes == nullptr || longitudes == nullptr))) {
    return zelkzone_private::SetLastError(ZELKZONE_ERROR_INVALID_ARGUMENT);
  }
  try {
    const unsigned wanted = ThreadsFor(count, threads);
    std::vector<Share> shares(wanted);
    for (unsigned s = 0; s < wanted; ++s) {
      shares[s].begin = count / wanted * s + std::min<size_t>(s, count % wanted);
      shares[s].end = shares[s].begin + count / wanted + (s < count % wanted ? 1 : 0);
    }
    // Share 0 is the calling thread's, and so is any share whose thread
    // cannot be started.
    // Room for every thread first: once one runs, nothing below throws
    // before it is joined.
    std::vector<std::thread> started;
    std::vector<Share*> left;
    started.reserve(wanted);
    left.reserve(wanted);
    for (unsigned s = 1; s < wanted; ++s) {
      try {
        started.emplace_back(AnswerShare, db, latitudes, longitudes, &shares[s], answers, codes);
      } catch (const std::system_error&) {
        left.push_back(&shares[s]);
      }
    }
    AnswerShare(db, latitudes, longitudes, &shares[0], answers, codes);
    for (Share* share : left) AnswerShare(db, latitudes, longitudes, share, answers, codes);
    for (std::thread& thread : started) thread.join();
    Merge(shares, table, answers);
  } catch (...) {
    return zelkzone_private::SetLastError(ZELKZONE_ERROR_NO_MEMORY);
  }
  return zelkzone_private::SetLastError(ZELKZONE_OK);
}

}  // extern "C"
