/*
 * Reads JSON one value at a time, either straight from text (TextSource) or from a tree captured
 * earlier (ContentSource). Both follow one protocol: a begin call opens a container, next_element
 * or next_key steps to the next value in it, and the caller reads or skips that value before
 * stepping again. A false or empty answer means the container has just been closed and its frame
 * popped. TextSource works from a position, a stack of open frames and a depth allowance;
 * ContentSource from a pointer to the value due next and a stack of indexes. A syntax error comes
 * back as a value and the position is not rewound.
 */
#include "helper/src/records/strict_json.h"

#include <charconv>
#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <cstdio>
#include <limits>

#include "common/text.h"

namespace tolvo::helper::records::json {

using common::Code;
using common::Error;
using common::Result;
using common::Status;

namespace {

constexpr const char* kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";

// nullopt when the value does not fit a double.
std::optional<double> parse_double(std::string_view text) {
  // The stream would stop quietly at the first character that is no part of a number, so callers
  // pass text that is a number from end to end.
  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  double v = 0;
  in >> v;
  if (in.fail() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Drops a successful value and keeps the error, so that skip() can treat scalar reads like the
// calls that return a plain Status.
template <class T>
Status discard(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string format_double(double f) {
  char buf[64];
  // Whole numbers print in full with ".0" as long as that stays exact.
  if (f > -1e17 && f < 1e17 && f == static_cast<double>(static_cast<long long>(f))) {
    // The range test comes before the cast in the condition above because casting a double outside
    // the range of long long is undefined. 3.0 prints as "3.0"; 1e17 fails the test and takes the
    // loop below.
    std::snprintf(buf, sizeof buf, "%lld.0", static_cast<long long>(f));
    return buf;
  }
  // Shortest text that reads back as the same double; streams with the
  // classic locale, so a decimal comma can never creep in.
  std::string s;
  // 17 significant digits are enough to tell any two doubles apart, so the loop ends with an exact
  // text at the latest there; 0.1 already stops at precision 1.
  for (int precision = 1; precision <= 17; ++precision) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::setprecision(precision) << f;
    s = out.str();
    if (parse_double(s) == f) break;
  }
  // The "n" in the set catches "inf" and "nan", which must not get a ".0".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe_number(const Number& n) {
  switch (n.type) {
    case Number::kPosInt: return "integer `" + std::to_string(n.u) + "`";
    case Number::kNegInt: return "integer `" + std::to_string(n.i) + "`";
    case Number::kFloat: return "floating point `" + format_double(n.f) + "`";
  }
  return "number";
}

std::string describe(const Content& value) {
  switch (value.kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return value.b ? "boolean `true`" : "boolean `false`";
    case Kind::kNumber: return describe_number(value.num);
    case Kind::kString:
      return "string " + common::debug_quoted(value.str);
    case Kind::kArray: return "sequence";
    case Kind::kObject: return "map";
  }
  return "value";
}

// Scalars are consumed to show their value, so a malformed one gives its syntax error instead of a
// description. An array or object is only named and stays unread.
Result<std::string> Source::describe_next() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case Kind::kNull: {
      if (auto s = read_null(); !s) return std::unexpected(s.error());
      return std::string("null");
    }
    case Kind::kBool: {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      return std::string(*b ? "boolean `true`" : "boolean `false`");
    }
    case Kind::kNumber: {
      auto n = read_number();
      if (!n) return std::unexpected(n.error());
      return describe_number(*n);
    }
    case Kind::kString: {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return "string " + common::debug_quoted(*s);
    }
    case Kind::kArray: return std::string("sequence");
    case Kind::kObject: return std::string("map");
  }
  return std::string("value");
}

// ---- TextSource ---------------------------------------------------------------

Error TextSource::error_at(std::size_t index, std::string message) const {
  // peek_error passes pos_ + 1, which at the end of the text lies one past it; the clamp keeps the
  // scan inside the text and the column on the last character.
  index = std::min(index, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // The column is the number of characters between the line start and index. In "[1 2]" the
  // unexpected 2 is at position 3; peek_error passes 4, giving column 4 counted from one.
  message += " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
  return Error{Code::kInvalidArgument, std::move(message)};
}

// Points at the last character consumed, for faults noticed after reading it.
Error TextSource::error(std::string message) const { return error_at(pos_, std::move(message)); }

// Points at the character about to be read, for faults in that character.
Error TextSource::peek_error(std::string message) const { return error_at(pos_ + 1, std::move(message)); }

void TextSource::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Decides by the first character alone and consumes nothing but whitespace, so kBool for a "t"
// does not yet promise "true"; the read that follows checks the rest.
Result<Kind> TextSource::peek() {
  skip_ws();
  if (eof()) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (text_[pos_]) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default: {
      const char c = text_[pos_];
      if (c == '-' || (c >= '0' && c <= '9')) return Kind::kNumber;
      return std::unexpected(peek_error("expected value"));
    }
  }
}

// Advances past each matching character, so the error points at the first one that differs. What
// follows the word is not looked at: in "nullx" the x is refused by the next call that expects a
// comma, a bracket or the end.
Status TextSource::expect_literal(std::string_view word) {
  for (const char c : word) {
    if (eof()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_] != c) return std::unexpected(peek_error("expected ident"));
    ++pos_;
  }
  return {};
}

Status TextSource::read_null() {
  skip_ws();
  return expect_literal("null");
}

Result<bool> TextSource::read_bool() {
  skip_ws();
  if (!eof() && text_[pos_] == 't') {
    if (auto s = expect_literal("true"); !s) return std::unexpected(s.error());
    return true;
  }
  // Anything that does not start with "t" is held against "false", so another kind of value fails
  // here with "expected ident".
  if (auto s = expect_literal("false"); !s) return std::unexpected(s.error());
  return false;
}

// Checks the number's grammar by hand first, since the conversions below accept forms that JSON
// does not, and only then converts the span from start to pos_.
Result<Number> TextSource::read_number() {
  skip_ws();
  const std::size_t start = pos_;
  auto digit = [&] { return !eof() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  const bool negative = !eof() && text_[pos_] == '-';
  if (negative) ++pos_;
  if (!digit()) return std::unexpected(peek_error(eof() ? "EOF while parsing a value" : "invalid number"));
  if (text_[pos_] == '0') {
    ++pos_;
    // A zero may not be followed by another digit: "0" and "0.5" pass, "01" is refused.
    if (digit()) return std::unexpected(peek_error("invalid number"));
  } else {
    while (digit()) ++pos_;
  }
  bool is_float = false;
  if (!eof() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit()) return std::unexpected(peek_error(eof() ? "EOF while parsing a value" : "invalid number"));
    while (digit()) ++pos_;
  }
  if (!eof() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (!eof() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit()) return std::unexpected(peek_error(eof() ? "EOF while parsing a value" : "invalid number"));
    while (digit()) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  Number n;
  // Text with a fraction or exponent stays a float even when whole, so "1.0" and "1e2" are kFloat.
  // 18446744073709551615 still fits n.u; one more makes from_chars report out of range, and the
  // value falls through to the double below.
  if (!is_float) {
    if (!negative) {
      auto [p, ec] = std::from_chars(first, last, n.u);
      if (ec == std::errc() && p == last) {
        n.type = Number::kPosInt;
        return n;
      }
    } else {
      auto [p, ec] = std::from_chars(first, last, n.i);
      if (ec == std::errc() && p == last) {
        n.type = Number::kNegInt;
        return n;
      }
    }
  }
  // Fractions, exponents and integers beyond 64 bits are read as doubles.
  auto f = parse_double(std::string_view(first, static_cast<std::size_t>(last - first)));
  // Reached for numbers too large for a double, such as 1e400.
  if (!f) return std::unexpected(error("number out of range"));
  n.f = *f;
  n.type = Number::kFloat;
  return n;
}

Result<std::string> TextSource::parse_string_body() {
  // pos_ is just past the opening quote.
  std::string out;
  // Reads exactly four hex digits; on a bad one pos_ stays on it, so the error points there.
  auto hex4 = [&]() -> Result<unsigned> {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) return std::unexpected(error("EOF while parsing a string"));
      const char c = text_[pos_];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return std::unexpected(peek_error("invalid escape"));
      v = v * 16 + d;
      ++pos_;
    }
    return v;
  };
  auto put_utf8 = [&](unsigned cp) { common::append_utf8(out, cp); };
  for (;;) {
    if (eof()) return std::unexpected(error("EOF while parsing a string"));
    // The unsigned cast matters: where char is signed, bytes from 0x80 up would be negative and be
    // refused as control characters. Those bytes are copied unchanged, without a check that they
    // form valid UTF-8.
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) return std::unexpected(peek_error(kControlChar));
    if (c != '\\') {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    ++pos_;
    if (eof()) return std::unexpected(error("EOF while parsing a string"));
    // The escape letter is consumed before it is judged, which is why the errors below use error()
    // and not peek_error().
    const char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hi = hex4();
        if (!hi) return std::unexpected(hi.error());
        unsigned cp = *hi;
        // Code units DC00 to DFFF can only be the second half of a pair, and a surrogate on its
        // own has no UTF-8 form.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(error("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // The length test comes first so that neither of the two character reads can run past
          // the text.
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return std::unexpected(error("unexpected end of hex escape"));
          }
          pos_ += 2;
          auto lo = hex4();
          if (!lo) return std::unexpected(lo.error());
          if (*lo < 0xDC00 || *lo > 0xDFFF) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        put_utf8(cp);
        break;
      }
      default: return std::unexpected(error("invalid escape"));
    }
  }
}

Result<std::string> TextSource::read_string() {
  skip_ws();
  if (eof() || text_[pos_] != '"') return std::unexpected(peek_error("expected value"));
  ++pos_;
  return parse_string_body();
}

// Takes one level from the allowance and refuses when that leaves zero: with 3 left, two nested
// containers open and the third is refused. leave() gives the level back.
Status TextSource::enter() {
  if (--remaining_depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
  return {};
}

Status TextSource::begin_array() {
  skip_ws();
  if (eof() || text_[pos_] != '[') return std::unexpected(peek_error("expected value"));
  if (counting_) {
    if (auto s = enter(); !s) return s;
  }
  ++pos_;
  // The frame remembers whether a level was taken, because counting_ may differ by the time the
  // container closes.
  frames_.push_back({false, true, counting_});
  return {};
}

Status TextSource::begin_object() {
  skip_ws();
  if (eof() || text_[pos_] != '{') return std::unexpected(peek_error("expected value"));
  if (counting_) {
    if (auto s = enter(); !s) return s;
  }
  ++pos_;
  frames_.push_back({true, true, counting_});
  return {};
}

// Must run once for each closed container; it reads the frame before popping it, and any reference
// to that frame is dead afterwards.
void TextSource::leave() {
  if (frames_.back().counted) ++remaining_depth_;
  frames_.pop_back();
}

// True means a value is due and the caller must consume it, or the next call will not find its
// comma. False means the bracket was read and the frame popped.
Result<bool> TextSource::next_element() {
  Frame& f = frames_.back();
  skip_ws();
  if (eof()) return std::unexpected(peek_error("EOF while parsing a list"));
  // Before the first element no comma is wanted. "[,1]" also returns true here, and the value read
  // that follows refuses the comma.
  if (f.first) {
    f.first = false;
    if (text_[pos_] == ']') {
      ++pos_;
      leave();
      return false;
    }
    return true;
  }
  if (text_[pos_] == ']') {
    ++pos_;
    leave();
    return false;
  }
  if (text_[pos_] != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  ++pos_;
  skip_ws();
  // At the end of the text this still returns true; reading the missing value then reports the
  // end.
  if (!eof() && text_[pos_] == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

// Called once every row has been read while the array is still open, so nothing but the closing
// bracket is accepted. For two rows and "[1,2,3]" the error points at the 3. The text's total
// element count is unknown here, hence the unused parameter.
Status TextSource::finish_record_array(std::size_t /*fields_read*/) {
  skip_ws();
  if (eof()) return std::unexpected(peek_error("EOF while parsing a list"));
  if (text_[pos_] == ']') {
    ++pos_;
    leave();
    return {};
  }
  if (text_[pos_] == ',') {
    ++pos_;
    skip_ws();
    if (!eof() && text_[pos_] == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

// Three outcomes: an error, an empty optional when the object has closed, or a key with its colon
// consumed and the value due next. Escapes in the key are decoded, and repeated keys are handed on
// for the caller to judge.
Result<std::optional<std::string>> TextSource::next_key() {
  Frame& f = frames_.back();
  skip_ws();
  if (eof()) return std::unexpected(peek_error("EOF while parsing an object"));
  // Tested before the comma logic, so "{}" and the end of a filled object share this branch.
  if (text_[pos_] == '}') {
    ++pos_;
    leave();
    return std::optional<std::string>();
  }
  if (!f.first) {
    if (text_[pos_] != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (eof()) return std::unexpected(peek_error("EOF while parsing a value"));
    if (text_[pos_] == '}') return std::unexpected(peek_error("trailing comma"));
  }
  f.first = false;
  if (text_[pos_] != '"') return std::unexpected(peek_error("key must be a string"));
  ++pos_;
  auto key = parse_string_body();
  if (!key) return std::unexpected(key.error());
  skip_ws();
  if (eof()) return std::unexpected(peek_error("EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(peek_error("expected `:`"));
  ++pos_;
  return std::optional<std::string>(std::move(*key));
}

// Recurses once per nesting level. Containers are opened through begin_array and begin_object, so
// while counting_ is on the depth limit also bounds this recursion.
Result<Content> TextSource::capture() {
  Content c;
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  c.kind = *kind;
  switch (*kind) {
    case Kind::kNull:
      if (auto s = read_null(); !s) return std::unexpected(s.error());
      break;
    case Kind::kBool: {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      c.b = *b;
      break;
    }
    case Kind::kNumber: {
      auto n = read_number();
      if (!n) return std::unexpected(n.error());
      c.num = *n;
      break;
    }
    case Kind::kString: {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      c.str = std::move(*s);
      break;
    }
    case Kind::kArray: {
      if (auto s = begin_array(); !s) return std::unexpected(s.error());
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto item = capture();
        if (!item) return item;
        c.items.push_back(std::move(*item));
      }
      break;
    }
    case Kind::kObject: {
      if (auto s = begin_object(); !s) return std::unexpected(s.error());
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        auto value = capture();
        if (!value) return value;
        // Entries keep their written order and duplicates stay, so reading the tree back can still
        // detect a repeated field.
        c.entries.emplace_back(std::move(**key), std::move(*value));
      }
      break;
    }
  }
  return c;
}

Status TextSource::skip() {
  // Iterative, and without counting depth: an unknown key's value is only
  // checked for well-formedness, however deep it nests.
  const std::size_t base = frames_.size();
  const bool was_counting = counting_;
  counting_ = false;
  // Every return goes through here, since leaving counting_ off would lift the depth limit for the
  // rest of the text.
  auto done = [&](Status s) {
    counting_ = was_counting;
    return s;
  };
  do {
    auto kind = peek();
    if (!kind) return done(std::unexpected(kind.error()));
    Status s;
    switch (*kind) {
      case Kind::kNull: s = read_null(); break;
      case Kind::kBool: s = discard(read_bool()); break;
      case Kind::kNumber: s = discard(read_number()); break;
      case Kind::kString: s = discard(read_string()); break;
      case Kind::kArray: s = begin_array(); break;
      case Kind::kObject: s = begin_object(); break;
    }
    if (!s) return done(s);
    // Steps the innermost container to its next value, closing each one that is finished. For
    // [1,[2]]: after the 2, the inner array closes, then the outer, the stack is back at base and
    // the skip is done. A scalar never enters this loop.
    while (frames_.size() > base) {
      if (frames_.back().object) {
        auto key = next_key();
        if (!key) return done(std::unexpected(key.error()));
        if (*key) break;
      } else {
        auto more = next_element();
        if (!more) return done(std::unexpected(more.error()));
        if (*more) break;
      }
    }
  } while (frames_.size() > base);
  return done({});
}

// Call after the top-level value: whitespace may follow it, anything else is refused.
Status TextSource::finish() {
  skip_ws();
  if (!eof()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// ---- ContentSource ------------------------------------------------------------

Result<Kind> ContentSource::peek() {
  if (pending_ == nullptr) return std::unexpected(error("EOF while parsing a value"));
  return pending_->kind;
}

// Hands out the due value and marks it consumed. On a wrong kind it stays due, so it can still be
// described or read as what it is. The pointer leads into the captured tree, which must outlive
// this source.
const Content* ContentSource::take(Kind kind) {
  const Content* c = pending_;
  if (c == nullptr || c->kind != kind) return nullptr;
  pending_ = nullptr;
  return c;
}

Status ContentSource::read_null() {
  if (!take(Kind::kNull)) return std::unexpected(error("expected null"));
  return {};
}

Result<bool> ContentSource::read_bool() {
  const Content* c = take(Kind::kBool);
  if (!c) return std::unexpected(error("expected a boolean"));
  return c->b;
}

Result<Number> ContentSource::read_number() {
  const Content* c = take(Kind::kNumber);
  if (!c) return std::unexpected(error("expected a number"));
  return c->num;
}

Result<std::string> ContentSource::read_string() {
  const Content* c = take(Kind::kString);
  if (!c) return std::unexpected(error("expected a string"));
  // Copies the text, leaving the tree intact.
  return c->str;
}

Status ContentSource::begin_array() {
  const Content* c = take(Kind::kArray);
  if (!c) return std::unexpected(error("expected a sequence"));
  stack_.push_back({c, 0});
  return {};
}

Result<bool> ContentSource::next_element() {
  Frame& f = stack_.back();
  if (f.index < f.node->items.size()) {
    // Replaces whatever was due, so an element left unread is dropped without an error, unlike in
    // TextSource.
    pending_ = &f.node->items[f.index++];
    return true;
  }
  stack_.pop_back();
  return false;
}

Status ContentSource::finish_record_array(std::size_t fields_read) {
  // A copy, because popping the stack would end a reference to the frame.
  const Frame f = stack_.back();
  stack_.pop_back();
  const std::size_t total = f.node->items.size();
  // Unlike the text reader this knows the full length: two rows against three elements give
  // "invalid length 3, expected 2 elements in sequence".
  if (f.index < total) {
    return std::unexpected(error("invalid length " + std::to_string(total) + ", expected " +
                                 std::to_string(fields_read) +
                                 (fields_read == 1 ? " element in sequence" : " elements in sequence")));
  }
  return {};
}

Status ContentSource::begin_object() {
  const Content* c = take(Kind::kObject);
  if (!c) return std::unexpected(error("expected a map"));
  stack_.push_back({c, 0});
  return {};
}

Result<std::optional<std::string>> ContentSource::next_key() {
  Frame& f = stack_.back();
  if (f.index < f.node->entries.size()) {
    const auto& entry = f.node->entries[f.index++];
    // The value becomes due together with its key, so a read or skip() may follow at once.
    pending_ = &entry.second;
    return std::optional<std::string>(entry.first);
  }
  stack_.pop_back();
  return std::optional<std::string>();
}

Result<Content> ContentSource::capture() {
  if (pending_ == nullptr) return std::unexpected(error("EOF while parsing a value"));
  Content c = *pending_;
  pending_ = nullptr;
  return c;
}

// Forgetting the pointer is enough: the value was already parsed in full when the tree was built,
// and the parent's index has moved past it.
Status ContentSource::skip() {
  pending_ = nullptr;
  return {};
}

}  // namespace tolvo::helper::records::json
