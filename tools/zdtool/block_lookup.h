// The lookups of a block of zdtool lookup's points in one call of the
// library's zelkzone_lookup_many, on the calling thread, each point's answer
// then given as PointAnswer::LookUp gives it: the same bytes in every form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "timezone/zonedb.h"
#include "zdtool/answer_format.h"
#include "zelkzone.h"

namespace zdtool {

// One per thread: the table of answers it keeps is not for two at once.
class BlockLookup {
 public:
  // `handle` is the library's handle on `db` (zelkzone_private::Borrow);
  // both outlive this. `eachZone`: the form writes each zone of an answer
  // on its own (JSON Lines, or the codes column).
  BlockLookup(const zelkzone_db* handle, const ZDDatabase* db, const AnswerColumns& columns,
              bool eachZone);
  ~BlockLookup();
  BlockLookup(const BlockLookup&) = delete;
  BlockLookup& operator=(const BlockLookup&) = delete;

  // The points of the next call, in order.
  void Clear();
  void Add(double latitude, double longitude) {
    latitudes_.push_back(latitude);
    longitudes_.push_back(longitude);
  }

  // Point i as added.
  double latitude(size_t i) const { return latitudes_[i]; }
  double longitude(size_t i) const { return longitudes_[i]; }

  // Looks every point added up in one call.
  void LookUp();
  // Whether that call answered; if not (no memory), each point is looked
  // up on its own.
  bool batched() const { return answered_; }

  // Point i's answer, as PointAnswer::LookUp would give it.
  Answered Answer(size_t i, PointAnswer* answer, std::string* why) {
    if (answered_ && answers_[i] >= 0) {
      const std::string_view ids = texts_[static_cast<size_t>(answers_[i])];
      const int32_t code = codes_[i];
      // The zones of one text are told apart by its commas only when no id
      // holds one; where the form writes each zone on its own, an answer of
      // several zones is looked up again, on its own (a few points in a
      // thousand where zones overlap).
      if (code == ZELKZONE_NOT_IN_ZONE || !eachZone_ || ids.find(',') == std::string_view::npos) {
        answer->TakeBatchAnswer(db_, latitudes_[i], longitudes_[i], columns_, ids, code,
                                columns_.safezone ? safezones_[i] : ZELKZONE_SAFEZONE_NONE);
        return Answered::kYes;
      }
    }
    return AnswerAlone(i, answer, why);
  }

 private:
  // Without an answer from the call (a zone record that cannot be read, no
  // memory), or for the zones of one on their own: the one-point lookup.
  Answered AnswerAlone(size_t i, PointAnswer* answer, std::string* why);

  const zelkzone_db* handle_;
  const ZDDatabase* db_;
  const AnswerColumns columns_;
  const bool eachZone_;
  // The distinct answers of every call so far; null when it could not be
  // had, and then every point is looked up on its own.
  zelkzone_answer_table* table_;
  std::vector<std::string_view> texts_;  // the table's, by index
  std::vector<double> latitudes_, longitudes_;
  std::vector<int32_t> answers_, codes_;
  std::vector<float> safezones_;
  bool answered_ = false;  // the last call answered every point added
};

}  // namespace zdtool
