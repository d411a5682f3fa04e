/*
 * Turns the text form of a property list into a tree of libplist nodes by recursive descent over
 * one view of the text. A single position moves forward through it; parse_value looks at one
 * character to choose the parser for a dictionary, array, data or string, and the two container
 * parsers call it again for their members. Errors are returned up the chain, and the line and
 * column are worked out from the position at that moment, so code that reports a fault sets the
 * position first. A tree that is only partly built is freed by its PlistNode on the way out.
 */
#include "helper/src/app/plist_text_reader.h"

#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"

namespace tolvo::helper::app {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Includes the slash, so a//b is one string: comments are looked for only between tokens, by
// skip_blank, and not inside an unquoted run.
bool is_unquoted(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '/' || c == ':' || c == '.' || c == '-';
}

// The value 0 to 15 of a hex digit in either case, or -1, which callers use as their test for "not
// a digit".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters an XML document cannot hold, not even as a reference.
bool xml_forbidden(std::uint32_t cp) { return cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r'; }

// Reads one document, then is done: the position is not reset. It only views the text, which must
// outlive it, while the nodes hold their own copies.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  common::Result<PlistNode> document() {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    // Checked for the whole text before parsing, because the string code later copies bytes and
    // whole sequences without checking them again.
    if (!common::is_valid_utf8(text_)) {
      // Point at the first byte that does not decode.
      std::size_t i = pos_;
      for (;;) {
        std::uint32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t n = common::decode_utf8(text_, i, &cp, &bad);
        if (n == 0) break;
        i += n;
      }
      pos_ = i;
      return error("the text is not UTF-8");
    }
    if (auto st = skip_blank(); !st) return std::unexpected(st.error());
    if (at_end()) return error("no property list in the text");
    auto value = parse_value(0);
    if (!value) return value;
    if (auto st = skip_blank(); !st) return std::unexpected(st.error());
    // Blanks and comments may follow the value, but a second value or a stray bracket makes the
    // whole text fail.
    if (!at_end()) return error("unexpected text after the property list");
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // Counts from the start of the text up to pos_, which costs time only when reading fails.
  // Continuation bytes of UTF-8 add no column.
  std::unexpected<common::Error> error(const std::string& what) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '\n' || (c == '\r' && (i + 1 >= text_.size() || text_[i + 1] != '\n'))) {
        ++line;
        column = 1;
      } else if (c == '\r') {
        // The LF of a CRLF ends the line.
      } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        ++column;
      }
    }
    return common::fail(common::Code::kInvalidArgument,
                        what + " at line " + std::to_string(line) + ", column " + std::to_string(column));
  }

  // White space and comments.
  [[nodiscard]] common::Status skip_blank() {
    while (!at_end()) {
      if (is_space(peek())) {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "//") {
        while (!at_end() && peek() != '\n' && peek() != '\r') ++pos_;
      } else if (text_.substr(pos_, 2) == "/*") {
        const std::size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return error("unterminated comment");
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  // Expects blanks to be skipped already. The depth is the number of containers around the value.
  [[nodiscard]] common::Result<PlistNode> parse_value(int depth) {
    if (at_end()) return error("unexpected end of the text");
    const char c = peek();
    if (c == '{' || c == '(') {
      // The outermost container is met at depth 0, so 256 nested containers are accepted and the
      // 257th is refused; plain values may still stand inside the innermost one.
      if (depth >= kPlistTextMaxDepth) return error("property list nested too deeply");
      return c == '{' ? parse_dict(depth + 1) : parse_array(depth + 1);
    }
    if (c == '<') return parse_data();
    if (c == '"' || c == '\'' || is_unquoted(c)) {
      auto text = parse_string();
      if (!text) return std::unexpected(text.error());
      // Passing a C string loses nothing, since parse_quoted refuses NUL and an unquoted string
      // cannot contain one.
      return PlistNode(plist_new_string(text->c_str()));
    }
    return error("unexpected character");
  }

  [[nodiscard]] common::Result<std::string> parse_string() {
    if (peek() == '"' || peek() == '\'') return parse_quoted();
    const std::size_t start = pos_;
    while (!at_end() && is_unquoted(peek())) ++pos_;
    // The callers look at the first character beforehand, so an empty run does not arise from
    // them; the check keeps an empty string from being returned if that changes.
    if (pos_ == start) return error("expected a string");
    return std::string(text_.substr(start, pos_ - start));
  }

  // Starts on the opening quote and ends behind the matching one; the other kind of quote is
  // ordinary text inside. Line breaks may stand in the string as they are.
  [[nodiscard]] common::Result<std::string> parse_quoted() {
    const char quote = text_[pos_++];
    std::string out;
    // A high surrogate from \U waiting for its low half.
    std::uint32_t pending_high = 0;
    std::size_t pending_pos = 0;
    // Called before anything but a low half is accepted, including the closing quote, so a high
    // half must be followed directly by its partner. Zero can mean "none waiting" because high
    // halves start at 0xD800. The position goes back to the escape that was left alone.
    auto flush_pending = [&]() -> common::Status {
      if (pending_high == 0) return {};
      pos_ = pending_pos;
      return error("a lone UTF-16 surrogate cannot be kept");
    };
    for (;;) {
      if (at_end()) return error("unterminated string");
      const std::size_t here = pos_;
      const char c = text_[pos_];
      if (c == quote) {
        if (auto st = flush_pending(); !st) return std::unexpected(st.error());
        ++pos_;
        return out;
      }
      if (c != '\\') {
        if (auto st = flush_pending(); !st) return std::unexpected(st.error());
        if (xml_forbidden(static_cast<unsigned char>(c))) return error("a control character cannot be kept");
        out.push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return error("unterminated string");
      const char e = text_[pos_];
      std::uint32_t cp = 0;
      if (e >= '0' && e <= '7') {
        int digits = 0;
        // Takes three digits at most: \101 gives 65, the letter A, and in \1012 the 2 is an
        // ordinary character after it.
        while (digits < 3 && !at_end() && text_[pos_] >= '0' && text_[pos_] <= '7') {
          cp = cp * 8 + static_cast<std::uint32_t>(text_[pos_] - '0');
          ++pos_;
          ++digits;
        }
        if (cp > 0177) {
          pos_ = here;
          return error("octal escapes above \\177 are not supported");
        }
      } else if (e == 'U') {
        ++pos_;
        int digits = 0;
        // Stops at the first character that is not a hex digit, so \U41 followed by a space is the
        // letter A.
        while (digits < 4 && !at_end() && hex_value(text_[pos_]) >= 0) {
          cp = cp * 16 + static_cast<std::uint32_t>(hex_value(text_[pos_]));
          ++pos_;
          ++digits;
        }
        if (digits == 0) {
          pos_ = here;
          return error("expected hex digits after \\U");
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          if (pending_high == 0) {
            pos_ = here;
            return error("a lone UTF-16 surrogate cannot be kept");
          }
          // Joins the halves: \Ud83d\Ude00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The two
          // must become one code point before encoding, as UTF-8 has no form for single
          // surrogates.
          cp = 0x10000 + ((pending_high - 0xD800) << 10) + (cp - 0xDC00);
          pending_high = 0;
          common::append_utf8(out, cp);
          continue;
        }
        if (auto st = flush_pending(); !st) return std::unexpected(st.error());
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          pending_high = cp;
          pending_pos = here;
          continue;
        }
      } else {
        // A single escaped character, which may be the start of a longer
        // UTF-8 sequence: copy the whole sequence.
        std::uint32_t ignored = 0;
        std::size_t bad = 0;
        const std::size_t n = common::decode_utf8(text_, pos_, &ignored, &bad);
        switch (e) {
          case 'a':
            cp = 7;
            break;
          case 'b':
            cp = 8;
            break;
          case 'f':
            cp = 12;
            break;
          case 'n':
            cp = '\n';
            break;
          case 'r':
            cp = '\r';
            break;
          case 't':
            cp = '\t';
            break;
          case 'v':
            cp = 11;
            break;
          default:
            if (auto st = flush_pending(); !st) return std::unexpected(st.error());
            if (xml_forbidden(static_cast<unsigned char>(e))) return error("a control character cannot be kept");
            // Covers escaped quotes and backslashes, and the digits 8 and 9. Copying n bytes keeps
            // a multi-byte character whole, where one byte would cut it.
            out.append(text_.substr(pos_, n));
            pos_ += n;
            continue;
        }
        ++pos_;
      }
      // Octal, named and \U escapes meet here. The check on the value comes after decoding, so a
      // control character is refused however it was spelled, and the error points at its
      // backslash.
      if (auto st = flush_pending(); !st) return std::unexpected(st.error());
      if (xml_forbidden(cp)) {
        pos_ = here;
        return error(cp == 0 ? "a NUL character cannot be kept" : "a control character cannot be kept");
      }
      common::append_utf8(out, cp);
    }
  }

  // Blanks may stand between pairs but not within one: <0fbd 77> gives the bytes 0F BD 77, while
  // <0 f> is refused. Comments are not recognised here.
  [[nodiscard]] common::Result<PlistNode> parse_data() {
    ++pos_;  // '<'
    std::vector<char> bytes;
    for (;;) {
      while (!at_end() && is_space(peek())) ++pos_;
      if (at_end()) return error("unterminated data");
      if (peek() == '>') {
        ++pos_;
        break;
      }
      const int high = hex_value(peek());
      if (high < 0) return error("expected hex digits in data");
      ++pos_;
      if (at_end() || hex_value(peek()) < 0) return error("expected a second hex digit in data");
      bytes.push_back(static_cast<char>(high * 16 + hex_value(peek())));
      ++pos_;
    }
    // The data pointer of an empty vector may be null, so <> passes the address of this byte with
    // a length of 0.
    static const char kNone = 0;
    return PlistNode(plist_new_data(bytes.empty() ? &kNone : bytes.data(), bytes.size()));
  }

  // The depth already counts this dictionary, so it goes to the values unchanged.
  [[nodiscard]] common::Result<PlistNode> parse_dict(int depth) {
    ++pos_;  // '{'
    PlistNode dict(plist_new_dict());
    for (;;) {
      if (auto st = skip_blank(); !st) return std::unexpected(st.error());
      if (at_end()) return error("unterminated dictionary");
      if (peek() == '}') {
        ++pos_;
        return dict;
      }
      if (peek() != '"' && peek() != '\'' && !is_unquoted(peek())) return error("expected a key");
      auto key = parse_string();
      if (!key) return std::unexpected(key.error());
      if (auto st = skip_blank(); !st) return std::unexpected(st.error());
      if (at_end() || peek() != '=') return error("expected '=' after the key");
      ++pos_;
      if (auto st = skip_blank(); !st) return std::unexpected(st.error());
      auto value = parse_value(depth);
      if (!value) return value;
      if (auto st = skip_blank(); !st) return std::unexpected(st.error());
      // The semicolon is required after the last pair too, unlike the comma in an array.
      if (at_end() || peek() != ';') return error("expected ';' after the value");
      ++pos_;
      // release() hands the value to the dictionary, which frees it with the tree; keeping it in
      // the PlistNode as well would free it twice.
      plist_dict_set_item(static_cast<plist_t>(dict.get()), key->c_str(), static_cast<plist_t>(value->release()));
    }
  }

  [[nodiscard]] common::Result<PlistNode> parse_array(int depth) {
    ++pos_;  // '('
    PlistNode array(plist_new_array());
    for (;;) {
      if (auto st = skip_blank(); !st) return std::unexpected(st.error());
      if (at_end()) return error("unterminated array");
      if (peek() == ')') {
        ++pos_;
        return array;
      }
      auto value = parse_value(depth);
      if (!value) return value;
      plist_array_append_item(static_cast<plist_t>(array.get()), static_cast<plist_t>(value->release()));
      if (auto st = skip_blank(); !st) return std::unexpected(st.error());
      if (at_end()) return error("unterminated array");
      // After a comma the loop may meet the closing bracket, so (a,) has one element. (,) and
      // (a,,b) fail, because parse_value does not accept a comma.
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != ')') {
        return error("expected ',' or ')' in the array");
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

common::Result<PlistNode> parse_plist_text(std::string_view text) { return Reader(text).document(); }

}  // namespace tolvo::helper::app
