// zelkzone_lookup_many: many points in one call, each looked up as
// zelkzone_lookup does.
//
// The points are cut into contiguous shares, one per thread. Each thread
// answers its share into a table of its own (the distinct answers in the
// order it met them, and its points' indexes into it); no lock is taken
// while looking up. The calling thread then merges the shares' tables into
// the caller's in share order, which is the order of the first point of each
// answer whatever the number of threads, and renumbers the indexes.
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "timezone/zonedb.h"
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

// The zones the lookup found for a point.
struct Found {
  ZDResult* results = nullptr;
  size_t count = 0;
};

// One thread's points, from begin to end, and their distinct answers in the
// order it met them.
//
// A share tells answers apart before it names them, by what the lookup
// gives: the offset of the zone's record in the database (the id a record
// holds stays as it is while the database is open), the offsets of several
// zones in order, or at sea the number of its band. Only an answer new to
// the share is joined into its text. Two keys may name one text (two
// records of one id, or the two bands of Greenwich); the merge makes them
// one answer.
struct Share {
  size_t begin = 0;
  size_t end = 0;
  std::vector<std::string> texts;
  std::unordered_map<uint32_t, int32_t> zone;      // one zone, by its offset
  std::unordered_map<std::string, int32_t> zones;  // several, by their offsets' bytes
  int32_t bands[zelkzone_private::kBandCount];     // ZELKZONE_NO_ANSWER until met

  Share() { std::fill(std::begin(bands), std::end(bands), ZELKZONE_NO_ANSWER); }
};

int32_t NewAnswer(Share* share, std::string text) {
  const auto answer = static_cast<int32_t>(share->texts.size());
  share->texts.push_back(std::move(text));
  return answer;
}

int32_t BandAnswer(Share* share, int band) {
  if (share->bands[band] == ZELKZONE_NO_ANSWER) {
    share->bands[band] = NewAnswer(share, zelkzone_private::BandZone(band));
  }
  return share->bands[band];
}

// The answer of the zones found, by its key in `index`.
template <typename Key>
int32_t ZonesAnswer(Share* share, std::unordered_map<Key, int32_t>* index, const Key& key,
                    const Found& found) {
  const auto known = index->find(key);
  if (known != index->end()) return known->second;
  std::string text;
  for (size_t i = 0; i < found.count; ++i) {
    if (i > 0) text.push_back(',');
    text.append(found.results[i].values[0]);
  }
  const int32_t answer = NewAnswer(share, std::move(text));
  try {
    index->emplace(key, answer);
  } catch (...) {
    share->texts.pop_back();
    throw;
  }
  return answer;
}

// The code of a point in the zones found: ZELKZONE_IN_ZONE, or the first
// border code.
int32_t CodeOf(const Found& found) {
  for (size_t i = 0; i < found.count; ++i) {
    const auto code = static_cast<int32_t>(found.results[i].code);
    if (code != ZELKZONE_IN_ZONE) return code;
  }
  return ZELKZONE_IN_ZONE;
}

void KeyOf(const Found& found, std::string* key) {
  key->clear();
  for (size_t i = 0; i < found.count; ++i) {
    const uint32_t offset = found.results[i].zoneOffset;
    key->append(reinterpret_cast<const char*>(&offset), sizeof(offset));
  }
}

void AnswerShare(const zelkzone_db* db, const double* latitudes, const double* longitudes,
                 Share* share, int32_t* answers, int32_t* codes, float* safezones) {
  Found found;
  std::string key;
  // Neighbouring points of a table often share their answer: the last one
  // is compared before the index is hashed.
  uint32_t lastOffset = 0;
  int32_t lastOne = ZELKZONE_NO_ANSWER;  // of one zone, lastOffset's
  std::string lastKey;
  int32_t last = ZELKZONE_NO_ANSWER;  // of several, lastKey's
  for (size_t i = share->begin; i < share->end; ++i) {
    int32_t code = -ZELKZONE_ERROR_NO_MEMORY;
    int32_t answer = ZELKZONE_NO_ANSWER;
    float safezone = NAN;
    try {
      const int error = zelkzone_private::LookUp(db, latitudes[i], longitudes[i],
                                                 safezones != nullptr ? &safezone : nullptr,
                                                 &found.results, &found.count);
      if (error != ZELKZONE_OK) {
        code = -error;
      } else if (found.count == 0) {
        code = ZELKZONE_NOT_IN_ZONE;
        answer = BandAnswer(share, zelkzone_private::BandOf(longitudes[i]));
      } else if (found.count == 1) {
        code = static_cast<int32_t>(found.results[0].code);
        const uint32_t offset = found.results[0].zoneOffset;
        if (lastOne >= 0 && offset == lastOffset) {
          answer = lastOne;
        } else {
          answer = ZonesAnswer(share, &share->zone, offset, found);
          lastOne = answer;
          lastOffset = offset;
        }
      } else {
        code = CodeOf(found);
        KeyOf(found, &key);
        if (last >= 0 && key == lastKey) {
          answer = last;
        } else {
          answer = ZonesAnswer(share, &share->zones, key, found);
          last = answer;
          lastKey.swap(key);
        }
      }
    } catch (...) {
      // Only memory runs out here; this point goes without its answer.
      code = -ZELKZONE_ERROR_NO_MEMORY;
      answer = ZELKZONE_NO_ANSWER;
    }
    ZDFreeResults(found.results);
    found = Found();
    answers[i] = answer;
    if (codes != nullptr) codes[i] = code;
    if (safezones != nullptr) safezones[i] = answer >= 0 ? safezone : NAN;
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

int zelkzone_lookup_many_safezones(const zelkzone_db* db, const double* latitudes,
                                   const double* longitudes, size_t count, unsigned threads,
                                   zelkzone_answer_table* table, int32_t* answers, int32_t* codes,
                                   float* safezones) {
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
        started.emplace_back(AnswerShare, db, latitudes, longitudes, &shares[s], answers, codes,
                             safezones);
      } catch (const std::system_error&) {
        left.push_back(&shares[s]);
      }
    }
    AnswerShare(db, latitudes, longitudes, &shares[0], answers, codes, safezones);
    for (Share* share : left) {
      AnswerShare(db, latitudes, longitudes, share, answers, codes, safezones);
    }
    for (std::thread& thread : started) thread.join();
    Merge(shares, table, answers);
  } catch (...) {
    return zelkzone_private::SetLastError(ZELKZONE_ERROR_NO_MEMORY);
  }
  return zelkzone_private::SetLastError(ZELKZONE_OK);
}

int zelkzone_lookup_many(const zelkzone_db* db, const double* latitudes, const double* longitudes,
                         size_t count, unsigned threads, zelkzone_answer_table* table,
                         int32_t* answers, int32_t* codes) {
  return zelkzone_lookup_many_safezones(db, latitudes, longitudes, count, threads, table, answers,
                                        codes, nullptr);
}

}  // extern "C"
