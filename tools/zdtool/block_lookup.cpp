/*
 * Gathers a block's points and looks them all up in one library call, keeping the answer table and
 * its texts from block to block; one point can also be looked up by itself.
 */
#include "zdtool/block_lookup.h"

namespace zdtool {

BlockLookup::BlockLookup(const zelkzone_db* handle, const ZDDatabase* db,
                         const AnswerColumns& columns, bool eachZone)
    : handle_(handle),
      db_(db),
      columns_(columns),
      eachZone_(eachZone),
      table_(zelkzone_answer_table_new()) {}

BlockLookup::~BlockLookup() { zelkzone_answer_table_free(table_); }

// Leaves table_ and texts_ alone: they must stay in step, index for index.
void BlockLookup::Clear() {
  latitudes_.clear();
  longitudes_.clear();
  answered_ = false;
}

void BlockLookup::LookUp() {
  const size_t count = latitudes_.size();
  answered_ = false;
  // Not an error: answered_ just stays false.
  if (count == 0 || handle_ == nullptr || table_ == nullptr) return;
  answers_.resize(count);
  codes_.resize(count);
  if (columns_.safezone) safezones_.resize(count);
  // One thread: the blocks are spread over threads already.
  answered_ = zelkzone_lookup_many_safezones(
                  handle_, latitudes_.data(), longitudes_.data(), count, 1, table_, answers_.data(),
                  codes_.data(), columns_.safezone ? safezones_.data() : nullptr) == ZELKZONE_OK;
  // Takes only the texts new since the last call: with 3 held and 5 in the table, entries 3 and 4.
  for (size_t i = texts_.size(); answered_ && i < zelkzone_answer_table_count(table_); ++i) {
    texts_.emplace_back(zelkzone_answer_table_text(table_, i));
  }
}

Answered BlockLookup::AnswerAlone(size_t i, PointAnswer* answer, std::string* why) {
  return answer->LookUp(db_, latitudes_[i], longitudes_[i], columns_, why);
}

}  // namespace zdtool
