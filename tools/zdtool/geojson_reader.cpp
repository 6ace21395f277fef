// A SAX handler over nlohmann::json: the members of the top-level object are
// built as small values, except "features", whose elements are built and
// handed out one at a time.

#include "zdtool/geojson_reader.h"

#include <utility>
#include <vector>

namespace zdtool {

namespace {

using nlohmann::json;

// Builds one JSON value from SAX events.
class ValueBuilder {
 public:
  // True from the opening event of a value until its outermost container closes. FeatureSax asks
  // this first to decide whether an event belongs to the value being built.
  bool building() const { return !stack_.empty(); }

  // Starts with the opening event of an object or array.
  void StartObject() { Open(json::object()); }
  void StartArray() { Open(json::array()); }

  // One key serves all depths: a nested object overwrites it, but the parser reports a new key
  // before the next member of the enclosing object.
  void Key(std::string key) { key_ = std::move(key); }
  void Scalar(json value) { Place(std::move(value)); }

  // Closes the innermost container; true when that was the outermost one.
  bool Close() {
    stack_.pop_back();
    return stack_.empty();
  }

  // Moves the finished value out; call it after Close has returned true. The next Open replaces
  // what is left in root_.
  json Take() { return std::move(root_); }

 private:
  // The outermost container lives in root_ itself. Deeper ones are placed in their parent first
  // and then pushed, so stack_ is the path from root_ to the innermost open container.
  void Open(json container) {
    if (stack_.empty()) {
      root_ = std::move(container);
      stack_.push_back(&root_);
    } else {
      stack_.push_back(Place(std::move(container)));
    }
  }

  // Puts a value into the innermost open container and returns its new address; stack_ must not be
  // empty. An append may move the array's earlier elements, but those are closed and no longer on
  // stack_. The containers on stack_ enclose the new value and stay where they are, so their
  // pointers hold.
  json* Place(json value) {
    json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(value));
      return &top->back();
    }
    // A repeated key replaces the earlier value, so the last one wins.
    json& slot = (*top)[key_];
    slot = std::move(value);
    return &slot;
  }

  json root_;
  std::vector<json*> stack_;
  std::string key_;
};

// A state machine over the parser's events for a top-level value. While nothing is being built,
// where_ tells the level the parser is at. Once builder_ is building, events go to it until its
// outermost container closes; Finished then sends the value to top_ or to the handler, as target_
// says. An event method that returns false stops the parse, with the reason in error_.
class FeatureSax {
 public:
  FeatureSax(const FeatureHandler& onFeature, uint64_t* featureNumber, std::string* error)
      : onFeature_(onFeature), featureNumber_(featureNumber), error_(error) {}

  bool null() { return Scalar(nullptr); }
  bool boolean(bool value) { return Scalar(value); }
  bool number_integer(json::number_integer_t value) { return Scalar(value); }
  bool number_unsigned(json::number_unsigned_t value) { return Scalar(value); }
  bool number_float(json::number_float_t value, const std::string&) { return Scalar(value); }
  bool string(std::string& value) { return Scalar(std::move(value)); }
  bool binary(json::binary_t&) { return Error("unexpected binary value"); }

  bool start_object(std::size_t) {
    if (builder_.building()) {
      builder_.StartObject();
      return true;
    }
    switch (where_) {
      case Where::Outside:
        where_ = Where::TopObject;
        top_ = json::object();
        sawFeatures_ = false;
        return true;
      case Where::TopObject:
        if (nextIsFeatures_) return Error("\"features\" is not an array");
        target_ = Target::Member;
        builder_.StartObject();
        return true;
      case Where::FeaturesArray:
        target_ = Target::Feature;
        builder_.StartObject();
        return true;
    }
    return true;
  }

  bool start_array(std::size_t) {
    if (builder_.building()) {
      builder_.StartArray();
      return true;
    }
    switch (where_) {
      case Where::Outside:
        return Error("the top-level value is not an object");
      case Where::TopObject:
        // Enters the array without building it, so its elements are built and released one by one.
        if (nextIsFeatures_) {
          where_ = Where::FeaturesArray;
          sawFeatures_ = true;
          return true;
        }
        target_ = Target::Member;
        builder_.StartArray();
        return true;
      case Where::FeaturesArray:
        // Emit has not counted this element, hence the + 1.
        return NotAFeature(*featureNumber_ + 1);
    }
    return true;
  }

  bool key(std::string& key) {
    if (builder_.building()) {
      builder_.Key(std::move(key));
      return true;
    }
    // Only a key directly in the top-level object gets here; a "features" key further down, such
    // as one among a feature's properties, went to builder_ above.
    nextIsFeatures_ = key == "features";
    memberKey_ = std::move(key);
    return true;
  }

  bool end_object() {
    if (builder_.building()) return builder_.Close() ? Finished() : true;
    where_ = Where::Outside;  // the top-level object ends
    return FinishTopLevel();
  }

  bool end_array() {
    if (builder_.building()) return builder_.Close() ? Finished() : true;
    where_ = Where::TopObject;  // the features array ends
    nextIsFeatures_ = false;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // A message set earlier is kept. The parser counts from the start of the current value, so
    // offset_ turns its position into one in the stream: a fault at 12 in a value that starts at
    // offset 1000 is reported near byte 1012.
    if (error_->empty()) {
      // e.what() reads "[json.exception.parse_error.101] parse error at line 1, ...".
      std::string what = e.what();
      const size_t bracket = what.find("] ");
      if (bracket != std::string::npos) what = what.substr(bracket + 2);
      *error_ = "invalid JSON near byte " + std::to_string(offset_ + position) + ": " + what;
    }
    return false;
  }

  // Byte offset of the current top-level value in the stream.
  void set_offset(uint64_t offset) { offset_ = offset; }

 private:
  enum class Where { Outside, TopObject, FeaturesArray };
  enum class Target { Member, Feature };

  bool Scalar(json value) {
    if (builder_.building()) {
      builder_.Scalar(std::move(value));
      return true;
    }
    switch (where_) {
      case Where::Outside:
        return Error("the top-level value is not an object");
      case Where::TopObject:
        if (nextIsFeatures_) return Error("\"features\" is not an array");
        top_[memberKey_] = std::move(value);
        return true;
      case Where::FeaturesArray:
        return NotAFeature(*featureNumber_ + 1);
    }
    return true;
  }

  bool Finished() {
    json value = builder_.Take();
    if (target_ == Target::Member) {
      top_[memberKey_] = std::move(value);
      return true;
    }
    return Emit(value);
  }

  // Judges the object only at its closing brace, since "type" may follow the other members. The
  // elements of a features array have been handed out by then, so a wrong or missing "type" fails
  // the read after the handler has already run on them.
  bool FinishTopLevel() {
    const json* type = top_.contains("type") ? &top_["type"] : nullptr;
    const std::string typeName = type && type->is_string() ? type->get<std::string>() : "";
    if (sawFeatures_) {
      if (typeName != "FeatureCollection") {
        return Error("an object with \"features\" is not a FeatureCollection");
      }
      return true;
    }
    // The members of a lone Feature were gathered in top_, which is therefore the feature itself.
    if (typeName == "Feature") return Emit(top_);
    // Also taken when "type" is present but not a string, since typeName is empty then.
    if (typeName.empty()) return Error("a top-level object has no \"type\"");
    // Written as JSON: the error stays one line whatever the name holds.
    return Error("expected a FeatureCollection or a Feature, found a " + type->dump());
  }

  bool Emit(const json& feature) {
    // Counted before the check, so the error names this element. The counter belongs to
    // ReadGeoJsonFeatures and runs on across top-level values: in a sequence of Features the third
    // value is feature 3.
    ++*featureNumber_;
    const json* type = feature.contains("type") ? &feature["type"] : nullptr;
    if (type == nullptr || !type->is_string() || type->get<std::string>() != "Feature") {
      return NotAFeature(*featureNumber_);
    }
    std::string message;
    if (!onFeature_(feature, *featureNumber_, &message)) {
      *error_ = message;
      return false;
    }
    return true;
  }

  bool NotAFeature(uint64_t number) {
    return Error("feature " + std::to_string(number) + " is not a Feature object");
  }

  bool Error(std::string message) {
    // The first message wins, as it is the nearest to the cause.
    if (error_->empty()) *error_ = std::move(message);
    return false;
  }

  const FeatureHandler& onFeature_;
  uint64_t* featureNumber_;
  std::string* error_;
  uint64_t offset_ = 0;

  Where where_ = Where::Outside;
  json top_;
  bool sawFeatures_ = false;
  bool nextIsFeatures_ = false;
  // Kept apart from the builder's own key, which nested objects overwrite: Finished needs this one
  // after the whole value has been built.
  std::string memberKey_;
  ValueBuilder builder_;
  Target target_ = Target::Member;
};

// Reads through to another stream buffer in large chunks and counts the
// bytes consumed, for error positions on unseekable input too.
class CountingBuffer : public std::streambuf {
 public:
  explicit CountingBuffer(std::streambuf* source) : source_(source) {}
  // Bytes taken from the source less those still unread in the buffer: 65536 delivered with 65000
  // unread gives 536. Before the first fill both pointers are null and the result is 0.
  uint64_t consumed() const { return delivered_ - static_cast<uint64_t>(egptr() - gptr()); }

 protected:
  // Runs when the buffer is used up and fetches up to 65536 bytes. It returns the first byte
  // without stepping past it, as underflow has to.
  int_type underflow() override {
    const std::streamsize got = source_->sgetn(buffer_, sizeof(buffer_));
    if (got <= 0) return traits_type::eof();
    delivered_ += static_cast<uint64_t>(got);
    setg(buffer_, buffer_, buffer_ + got);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  std::streambuf* source_;
  char buffer_[1 << 16];
  uint64_t delivered_ = 0;
};

// Skips whitespace and RS separators; false at the end of the stream.
bool SkipSeparators(std::istream& in) {
  while (true) {
    // peek leaves the byte unread, so after a true result consumed() is the offset of the value's
    // first byte.
    const int c = in.peek();
    if (c == std::char_traits<char>::eof()) return false;
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != 0x1E) return true;
    in.get();
  }
}

}  // namespace

bool ReadGeoJsonFeatures(std::istream& source, const FeatureHandler& onFeature,
                         std::string* error) {
  error->clear();
  CountingBuffer counting(source.rdbuf());
  std::istream in(&counting);
  uint64_t featureNumber = 0;
  bool any = false;
  while (SkipSeparators(in)) {
    // Each top-level value gets a new handler, which starts outside any object, while
    // featureNumber carries on.
    FeatureSax sax(onFeature, &featureNumber, error);
    sax.set_offset(counting.consumed());
    // Not strict: the stream may hold further values after this one. The
    // parser stops right after the closing brace of an object.
    if (!json::sax_parse(in, &sax, json::input_format_t::json, false)) {
      if (error->empty()) *error = "invalid JSON";
      return false;
    }
    any = true;
  }
  if (source.bad()) {
    *error = "read error";
    return false;
  }
  // Reached when the input is empty or holds nothing but separators.
  if (!any) {
    *error = "the input holds no JSON value";
    return false;
  }
  return true;
}

}  // namespace zdtool
