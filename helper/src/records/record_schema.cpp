/*
 * Reads single values out of a JSON Source: text, numbers, booleans, header maps, names from a
 * fixed list and records told apart by a tag. A reader peeks at the next value and consumes it
 * only when its type fits; otherwise the error says what was found and what was expected. The
 * first failure ends the read and goes back to the caller as an Error made by the Source. Names
 * become positions in the list the caller gives, so that list decides what a position means.
 */
#include "helper/src/records/record_schema.h"

namespace tolvo::helper::records::schema {
namespace {

using json::Kind;

// std::unexpected converts to a Status and to any Result with the same error type, so one helper
// serves readers with different return types.
std::unexpected<common::Error> fail_at(const Source& src, std::string message) {
  return std::unexpected(src.error(std::move(message)));
}

// "unknown variant `x`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view value, std::span<const std::string_view> names) {
  std::string msg = "unknown variant `" + std::string(value) + "`, expected ";
  if (names.size() == 1) return msg + "`" + std::string(names[0]) + "`";
  // With the names "upload" and "download" and the value "move" this gives "unknown variant
  // `move`, expected `upload` or `download`".
  if (names.size() == 2) return msg + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  msg += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) msg += ", ";
    msg += "`" + std::string(names[i]) + "`";
  }
  return msg;
}

}  // namespace

// Returns an error on both paths, which read_name and collect_tagged rely on when they take
// s.error() without a test. If the next value cannot even be described, that error replaces the
// type error.
Status invalid_type(Source& src, std::string_view expected) {
  auto found = src.describe_next();
  if (!found) return std::unexpected(found.error());
  return fail_at(src, "invalid type: " + *found + ", expected " + std::string(expected));
}

// Only peeks, so on success the value is still there for the read that follows.
Status expect(Source& src, json::Kind kind, std::string_view expected) {
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  if (*k != kind) return invalid_type(src, expected);
  return {};
}

Status read_value(Source& src, std::string& out, TextKind kind) {
  if (auto s = expect(src, Kind::kString, kind.expected); !s) return s;
  auto s = src.read_string();
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  if (kind.nul_free && out.find('\0') != std::string::npos) {
    return fail_at(
        src, "invalid value: string with a NUL character, expected " + std::string(kind.expected) + " without NUL");
  }
  return {};
}

Status read_value(Source& src, std::uint64_t& out, U64Kind) {
  if (auto s = expect(src, Kind::kNumber, "u64"); !s) return s;
  auto n = src.read_number();
  if (!n) return std::unexpected(n.error());
  // Only kPosInt is stored. A negative integer is an invalid value, while a kFloat is an invalid
  // type even if it has no fraction; nothing is rounded to fit.
  switch (n->type) {
    case json::Number::kPosInt:
      out = n->u;
      return {};
    case json::Number::kNegInt:
      return fail_at(src, "invalid value: " + json::describe_number(*n) + ", expected u64");
    case json::Number::kFloat:
      return fail_at(src, "invalid type: " + json::describe_number(*n) + ", expected u64");
  }
  return {};
}

Status read_value(Source& src, bool& out, BoolKind) {
  if (auto s = expect(src, Kind::kBool, "a boolean"); !s) return s;
  auto b = src.read_bool();
  if (!b) return std::unexpected(b.error());
  out = *b;
  return {};
}

Status read_value(Source& src, double& out, F64Kind) {
  if (auto s = expect(src, Kind::kNumber, "f64"); !s) return s;
  auto n = src.read_number();
  if (!n) return std::unexpected(n.error());
  // Integers are accepted and converted. Above 2^53 the nearest double is taken, so
  // 9007199254740993 becomes 9007199254740992.
  switch (n->type) {
    case json::Number::kPosInt:
      out = static_cast<double>(n->u);
      break;
    case json::Number::kNegInt:
      out = static_cast<double>(n->i);
      break;
    case json::Number::kFloat:
      out = n->f;
      break;
  }
  return {};
}

// Adds to out without clearing it first, and an error leaves the entries read so far in place.
Status read_value(Source& src, HeaderMap& out, HeadersKind) {
  if (auto s = expect(src, Kind::kObject, "a map"); !s) return s;
  if (auto s = src.begin_object(); !s) return s;
  for (;;) {
    auto key = src.next_key();
    if (!key) return std::unexpected(key.error());
    // An empty optional marks the end of the object, so an empty object succeeds at once and adds
    // nothing.
    if (!*key) return {};
    if ((*key)->find('\0') != std::string::npos) {
      return fail_at(src, "invalid value: header name with a NUL character");
    }
    std::string value;
    if (auto s = read_value(src, value, kNulFree); !s) return s;
    out[std::move(**key)] = std::move(value);  // a repeated name keeps the later value
  }
}

// Gives the position of the name, 1 for "download" in {"upload", "download"}. The comparison is
// exact, case included.
Result<std::size_t> read_variant_name(Source& src, std::span<const std::string_view> names) {
  if (auto s = expect(src, Kind::kString, "variant identifier"); !s) return std::unexpected(s.error());
  auto name = src.read_string();
  if (!name) return std::unexpected(name.error());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (*name == names[i]) return i;
  }
  return fail_at(src, unknown_variant(*name, names));
}

// Accepts two forms of a name: the plain string "none", or an object with that name as its only
// key and null as its value, {"none": null}.
Result<std::size_t> read_name(Source& src, std::span<const std::string_view> names, std::string_view expecting) {
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == Kind::kString) return read_variant_name(src, names);
  if (*k != Kind::kObject) {
    auto s = invalid_type(src, expecting);
    return std::unexpected(s.error());
  }
  if (auto s = src.begin_object(); !s) return std::unexpected(s.error());
  auto key = src.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return fail_at(src, "invalid type: map, expected " + std::string(expecting));
  // names.size() is no valid position, so it stands for "not found" until a name matches.
  std::size_t index = names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (**key == names[i]) index = i;
  }
  if (index == names.size()) return fail_at(src, unknown_variant(**key, names));
  auto vk = src.peek();
  if (!vk) return std::unexpected(vk.error());
  if (*vk != Kind::kNull) {
    auto s = invalid_type(src, "unit variant");
    return std::unexpected(s.error());
  }
  if (auto s = src.read_null(); !s) return std::unexpected(s.error());
  // Asking for another key also steps over the closing brace; a second key is refused.
  auto end = src.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return fail_at(src, "expected value");
  return index;
}

// Separates the tag from the other members, which are captured unread because their types depend
// on it. An object without "kind" and an empty array both succeed with no tag set, so the caller
// must test for it.
Result<TaggedContent> collect_tagged(Source& src, std::span<const std::string_view> tags, std::string_view expecting) {
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  TaggedContent out;
  if (*k == Kind::kObject) {
    if (auto s = src.begin_object(); !s) return std::unexpected(s.error());
    out.rest.kind = Kind::kObject;
    for (;;) {
      auto key = src.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (**key == "kind") {
        // A second "kind" is refused here, as it never reaches entries. Other repeated keys are
        // kept there in the order met.
        if (out.tag) return fail_at(src, "duplicate field `kind`");
        auto i = read_variant_name(src, tags);
        if (!i) return std::unexpected(i.error());
        out.tag = *i;
        continue;
      }
      auto value = src.capture();
      if (!value) return std::unexpected(value.error());
      out.rest.entries.emplace_back(std::move(**key), std::move(*value));
    }
  } else if (*k == Kind::kArray) {
    if (auto s = src.begin_array(); !s) return std::unexpected(s.error());
    out.rest.kind = Kind::kArray;
    auto first = src.next_element();
    if (!first) return std::unexpected(first.error());
    // The first element must be the tag; the elements after it go to items, so items[0] is element
    // 1 of the array.
    if (*first) {
      auto i = read_variant_name(src, tags);
      if (!i) return std::unexpected(i.error());
      out.tag = *i;
      for (;;) {
        auto more = src.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto value = src.capture();
        if (!value) return std::unexpected(value.error());
        out.rest.items.push_back(std::move(*value));
      }
    }
  } else {
    auto s = invalid_type(src, expecting);
    return std::unexpected(s.error());
  }
  return out;
}

}  // namespace tolvo::helper::records::schema
