// A strict JSON pull reader for the job argument files. Unlike a DOM parser it
// sees keys one at a time, so a record reader can refuse a repeated key, skip
// an unknown key's value unread, and report the first problem met in reading
// order with the line and column where reading stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tolvo::helper::records::json {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

struct Number {
  enum Type { kPosInt, kNegInt, kFloat } type = kPosInt;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// A value captured whole (the entries of a record tagged by "kind" are
// collected before the tag is known). Object entries keep order and repeats.
struct Content {
  Kind kind = Kind::kNull;
  bool b = false;
  Number num;
  std::string str;
  std::vector<Content> items;
  std::vector<std::pair<std::string, Content>> entries;
};

// "string \"x\"", "integer `5`", "null", "sequence", "map" ... for messages.
std::string describe(const Content& value);
std::string describe_number(const Number& n);

// A source of JSON values: the text itself, or captured Content.
class Source {
 public:
  virtual ~Source() = default;
  // Kind of the next value (white space skipped); errors at end of input or on
  // a character that starts no value.
  [[nodiscard]] virtual common::Result<Kind> peek() = 0;
  [[nodiscard]] virtual common::Status read_null() = 0;
  [[nodiscard]] virtual common::Result<bool> read_bool() = 0;
  [[nodiscard]] virtual common::Result<Number> read_number() = 0;
  [[nodiscard]] virtual common::Result<std::string> read_string() = 0;
  // Arrays: begin, then next() before each element (false once the array has
  // ended; keeps answering false), then finish() for records read in array
  // form, which refuses elements left over.
  [[nodiscard]] virtual common::Status begin_array() = 0;
  [[nodiscard]] virtual common::Result<bool> next_element() = 0;
  [[nodiscard]] virtual common::Status finish_record_array(std::size_t fields_read) = 0;
  // Objects: begin, then next_key() until it gives nullopt at the end.
  [[nodiscard]] virtual common::Status begin_object() = 0;
  [[nodiscard]] virtual common::Result<std::optional<std::string>> next_key() = 0;
  // Reads the next value whole; counts its depth.
  [[nodiscard]] virtual common::Result<Content> capture() = 0;
  // Skips the next value without counting depth (unknown keys).
  [[nodiscard]] virtual common::Status skip() = 0;
  // An error text with " at line L column C" of where reading stands.
  virtual common::Error error(std::string message) const = 0;
  // Describes the next value for an "invalid type" message (may consume it).
  [[nodiscard]] common::Result<std::string> describe_next();
};

// Reads the JSON text itself.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  [[nodiscard]] common::Result<Kind> peek() override;
  [[nodiscard]] common::Status read_null() override;
  [[nodiscard]] common::Result<bool> read_bool() override;
  [[nodiscard]] common::Result<Number> read_number() override;
  [[nodiscard]] common::Result<std::string> read_string() override;
  [[nodiscard]] common::Status begin_array() override;
  [[nodiscard]] common::Result<bool> next_element() override;
  [[nodiscard]] common::Status finish_record_array(std::size_t fields_read) override;
  [[nodiscard]] common::Status begin_object() override;
  [[nodiscard]] common::Result<std::optional<std::string>> next_key() override;
  [[nodiscard]] common::Result<Content> capture() override;
  [[nodiscard]] common::Status skip() override;
  common::Error error(std::string message) const override;

  // After the top-level value: only white space may follow.
  [[nodiscard]] common::Status finish();

 private:
  struct Frame {
    bool object;
    bool first = true;
    bool counted = true;  // whether entering it took from the depth budget
  };
  void leave();
  common::Error error_at(std::size_t index, std::string message) const;
  common::Error peek_error(std::string message) const;
  void skip_ws();
  bool eof() const { return pos_ >= text_.size(); }
  [[nodiscard]] common::Status enter();
  [[nodiscard]] common::Status expect_literal(std::string_view word);
  [[nodiscard]] common::Result<std::string> parse_string_body();

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;  // 127 nested levels are allowed, the 128th is refused
  bool counting_ = true;
  std::vector<Frame> frames_;
};

// Reads captured Content; errors take their position from the text reader.
class ContentSource final : public Source {
 public:
  ContentSource(const Content& value, const Source& position) : position_(position), pending_(&value) {}

  [[nodiscard]] common::Result<Kind> peek() override;
  [[nodiscard]] common::Status read_null() override;
  [[nodiscard]] common::Result<bool> read_bool() override;
  [[nodiscard]] common::Result<Number> read_number() override;
  [[nodiscard]] common::Result<std::string> read_string() override;
  [[nodiscard]] common::Status begin_array() override;
  [[nodiscard]] common::Result<bool> next_element() override;
  [[nodiscard]] common::Status finish_record_array(std::size_t fields_read) override;
  [[nodiscard]] common::Status begin_object() override;
  [[nodiscard]] common::Result<std::optional<std::string>> next_key() override;
  [[nodiscard]] common::Result<Content> capture() override;
  [[nodiscard]] common::Status skip() override;
  common::Error error(std::string message) const override { return position_.error(std::move(message)); }

 private:
  struct Frame {
    const Content* node;
    std::size_t index;
  };
  // The next value when it is of this kind (then consumed), else null.
  const Content* take(Kind kind);

  const Source& position_;
  std::vector<Frame> stack_;
  const Content* pending_ = nullptr;  // value of the key just read
};

}  // namespace tolvo::helper::records::json
