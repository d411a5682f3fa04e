// How an argument record is read: a record is a table of rows, each row a
// key, a member pointer, the kind of value the member takes and whether it
// must be there. One generic reader walks those rows in object form (keys in
// any order) or array form (elements in row order), so a record's reading is
// its table and nothing else. Used only by record_reader.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "helper/src/records/records.h"
#include "helper/src/records/strict_json.h"

namespace tolvo::helper::records::schema {

using common::Result;
using common::Status;
using json::Source;

// ---- value kinds --------------------------------------------------------------

// Text, with the name a refusal uses for it. Text handed on as a C string (a
// path, a URL, a header, a program argument) would be cut silently at a NUL,
// changing what it names; such text is refused where it is read.
struct TextKind {
  std::string_view expected;
  bool nul_free;
};
inline constexpr TextKind kText{"a string", false};
inline constexpr TextKind kNulFree{"a string", true};
inline constexpr TextKind kPath{"path string", true};

struct U64Kind {};
struct BoolKind {};
struct F64Kind {};
struct HeadersKind {};  // header name to value; a repeated name keeps the later value
inline constexpr U64Kind kU64;
inline constexpr BoolKind kBool;
inline constexpr F64Kind kF64;
inline constexpr HeadersKind kHeaders;

// A named value: one of `names` (by position the members of E), as a string or
// as an object holding the name as its only key with null as its value.
template <class E>
struct NamedKind {
  std::string_view expecting;  // "enum OutputFormat"
  std::span<const std::string_view> names;
};

[[nodiscard]] Status read_value(Source& src, std::string& out, TextKind kind);
[[nodiscard]] Status read_value(Source& src, std::uint64_t& out, U64Kind);
[[nodiscard]] Status read_value(Source& src, bool& out, BoolKind);
[[nodiscard]] Status read_value(Source& src, double& out, F64Kind);
[[nodiscard]] Status read_value(Source& src, HeaderMap& out, HeadersKind);

// Reads one of `names` (either form above) and gives its position.
[[nodiscard]] Result<std::size_t> read_name(Source& src, std::span<const std::string_view> names,
                                            std::string_view expecting);
// Reads a "kind" tag: a string naming one of `names`.
[[nodiscard]] Result<std::size_t> read_variant_name(Source& src, std::span<const std::string_view> names);

template <class E>
[[nodiscard]] Status read_value(Source& src, E& out, const NamedKind<E>& kind) {
  auto i = read_name(src, kind.names, kind.expecting);
  if (!i) return std::unexpected(i.error());
  out = static_cast<E>(*i);
  return {};
}

// Wrong-kind refusal: "invalid type: <what was found>, expected <expected>".
[[nodiscard]] Status invalid_type(Source& src, std::string_view expected);
// The next value must be of `kind`; otherwise the wrong-kind refusal.
[[nodiscard]] Status expect(Source& src, json::Kind kind, std::string_view expected);

// ---- records ------------------------------------------------------------------

enum class Presence {
  kRequired,           // key must be there; element must be there
  kOptional,           // may be none: missing or null; element must be there
  kDefaulted,          // missing gives the empty value; null refused
  kOptionalDefaulted,  // may be none, and a missing element gives none
};

template <class R>
struct Field {
  std::string_view key;
  std::string_view alt;  // alternative key filling the same field, or empty
  Presence presence;
  std::function<Status(Source&, R&)> read;
};

// A record: its expecting text ("struct S3UploadArgs") and its rows in field
// order. `additions` trailing rows were added after the record's length was
// published: they are read like the others but left out of the length text.
template <class R>
struct RecordKind {
  std::string_view expecting;
  std::vector<Field<R>> fields;
  std::size_t additions = 0;

  // "struct S3UploadArgs with 6 elements", for an array form that is too short.
  [[nodiscard]] std::string length_text() const {
    const std::size_t n = fields.size() - additions;
    return std::string(expecting) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  }
};

// A record tagged by "kind": its expecting text, the tag of each alternative
// of V and the record each reads as. In object form the other entries are
// collected whole first, then the alternative named by "kind" is read from
// them; in array form the tag comes first.
template <class V>
struct TaggedKind;
template <class... Alt>
struct TaggedKind<std::variant<Alt...>> {
  std::string_view expecting;
  std::array<std::string_view, sizeof...(Alt)> tags;
  std::tuple<const RecordKind<Alt>*...> alternatives;
};

// A row: the member is read by `kind`, which must be a table that outlives the
// row (the kinds above and the record tables are).
template <class R, class M, class Kind>
Field<R> field(std::string_view key, M R::*member, const Kind& kind, Presence presence = Presence::kRequired,
               std::string_view alt = {}) {
  return {key, alt, presence, [member, k = &kind](Source& s, R& r) { return read_value(s, r.*member, *k); }};
}

template <class R>
[[nodiscard]] Status read_value(Source& src, R& out, const RecordKind<R>& kind);
template <class V>
[[nodiscard]] Status read_value(Source& src, V& out, const TaggedKind<V>& kind);

// May be none: the value read by the member's kind.
template <class T, class Kind>
[[nodiscard]] Status read_value(Source& src, std::optional<T>& out, const Kind& kind) {
  T value{};
  if (auto s = read_value(src, value, kind); !s) return s;
  out = std::move(value);
  return {};
}

// A list: a JSON array whose elements are read by the element's kind.
template <class T, class Kind>
[[nodiscard]] Status read_value(Source& src, std::vector<T>& out, const Kind& kind) {
  if (auto s = expect(src, json::Kind::kArray, "a sequence"); !s) return s;
  if (auto s = src.begin_array(); !s) return s;
  for (;;) {
    auto more = src.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    T item{};
    if (auto s = read_value(src, item, kind); !s) return s;
    out.push_back(std::move(item));
  }
}

template <class R>
[[nodiscard]] Status read_field(Source& src, const Field<R>& f, R& r) {
  if (f.presence == Presence::kOptional || f.presence == Presence::kOptionalDefaulted) {
    auto kind = src.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == json::Kind::kNull) return src.read_null();
  }
  return f.read(src, r);
}

template <class R>
[[nodiscard]] Status record_from_object(Source& src, const RecordKind<R>& d, R& r) {
  std::vector<bool> filled(d.fields.size(), false);
  for (;;) {
    auto key = src.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t idx = d.fields.size();
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
      const auto& f = d.fields[i];
      if (**key == f.key || (!f.alt.empty() && **key == f.alt)) {
        idx = i;
        break;
      }
    }
    if (idx == d.fields.size()) {
      if (auto s = src.skip(); !s) return s;
      continue;
    }
    if (filled[idx]) return std::unexpected(src.error("duplicate field `" + std::string(d.fields[idx].key) + "`"));
    filled[idx] = true;
    if (auto s = read_field(src, d.fields[idx], r); !s) return s;
  }
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    if (!filled[i] && d.fields[i].presence == Presence::kRequired) {
      return std::unexpected(src.error("missing field `" + std::string(d.fields[i].key) + "`"));
    }
  }
  return {};
}

template <class R>
[[nodiscard]] Status record_from_array(Source& src, const RecordKind<R>& d, R& r) {
  bool ended = false;
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const auto& f = d.fields[i];
    if (!ended) {
      auto more = src.next_element();
      if (!more) return std::unexpected(more.error());
      ended = !*more;
    }
    if (ended) {
      if (f.presence == Presence::kDefaulted || f.presence == Presence::kOptionalDefaulted) continue;
      return std::unexpected(src.error("invalid length " + std::to_string(i) + ", expected " + d.length_text()));
    }
    if (auto s = read_field(src, f, r); !s) return s;
  }
  if (!ended) return src.finish_record_array(d.fields.size());
  return {};
}

template <class R>
[[nodiscard]] Status read_value(Source& src, R& out, const RecordKind<R>& kind) {
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == json::Kind::kObject) {
    if (auto s = src.begin_object(); !s) return s;
    return record_from_object(src, kind, out);
  }
  if (*k == json::Kind::kArray) {
    if (auto s = src.begin_array(); !s) return s;
    return record_from_array(src, kind, out);
  }
  return invalid_type(src, kind.expecting);
}

// The tag and the other entries, collected whole (the tag's place is free in
// object form); nullopt tag when there is none.
struct TaggedContent {
  std::optional<std::size_t> tag;
  json::Content rest;
};
[[nodiscard]] Result<TaggedContent> collect_tagged(Source& src, std::span<const std::string_view> tags,
                                                   std::string_view expecting);

template <class V, class Alt>
[[nodiscard]] Status read_alternative(Source& src, V& out, const RecordKind<Alt>& kind) {
  Alt alt{};
  if (auto s = read_value(src, alt, kind); !s) return s;
  out = std::move(alt);
  return {};
}

template <class V>
[[nodiscard]] Status read_value(Source& src, V& out, const TaggedKind<V>& kind) {
  auto collected = collect_tagged(src, kind.tags, kind.expecting);
  if (!collected) return std::unexpected(collected.error());
  if (!collected->tag) return std::unexpected(src.error("missing field `kind`"));
  json::ContentSource content(collected->rest, src);
  Status status;
  std::apply(
      [&](const auto*... alternative) {
        std::size_t i = 0;
        (void)((i++ == *collected->tag ? (status = read_alternative(content, out, *alternative), true) : false) || ...);
      },
      kind.alternatives);
  return status;
}

// A record read from the whole text of an argument file.
template <class R>
[[nodiscard]] Result<R> parse_whole(std::string_view text, const RecordKind<R>& kind) {
  json::TextSource src(text);
  R r{};
  if (auto s = read_value(src, r, kind); !s) return std::unexpected(s.error());
  if (auto s = src.finish(); !s) return std::unexpected(s.error());
  return r;
}

}  // namespace tolvo::helper::records::schema
