#include "helper/src/records/record_reader.h"

#include <array>
#include <span>
#include <vector>

#include "common/atomic_file.h"
#include "common/text.h"
#include "helper/src/records/strict_json.h"

namespace tolvo::helper::records {
namespace {

using common::Result;
using common::Status;
using json::Kind;
using json::Source;

// ---- value kinds --------------------------------------------------------------

std::unexpected<common::Error> fail_at(const Source& src, std::string message) {
  return std::unexpected(src.error(std::move(message)));
}

[[nodiscard]] Status invalid_type(Source& src, std::string_view expected) {
  auto found = src.describe_next();
  if (!found) return std::unexpected(found.error());
  return fail_at(src, "invalid type: " + *found + ", expected " + std::string(expected));
}

[[nodiscard]] Status text_as(Source& src, std::string& out, std::string_view expected) {
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::kString) return invalid_type(src, expected);
  auto s = src.read_string();
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

// Text handed on as a C string (a path, a URL, a header, a program argument)
// would be cut silently at a NUL, changing what it names; such text is
// refused where it is read.
[[nodiscard]] Status nul_free_as(Source& src, std::string& out, std::string_view expected) {
  if (auto s = text_as(src, out, expected); !s) return s;
  if (out.find('\0') != std::string::npos) {
    return fail_at(src,
                   "invalid value: string with a NUL character, expected " + std::string(expected) + " without NUL");
  }
  return {};
}

Status text(Source& src, std::string& out) { return text_as(src, out, "a string"); }
Status nul_free_text(Source& src, std::string& out) { return nul_free_as(src, out, "a string"); }
Status path(Source& src, std::string& out) { return nul_free_as(src, out, "path string"); }

[[nodiscard]] Status opt_text(Source& src, std::optional<std::string>& out) {
  std::string v;
  if (auto s = text(src, v); !s) return s;
  out = std::move(v);
  return {};
}

[[nodiscard]] Status opt_nul_free_text(Source& src, std::optional<std::string>& out) {
  std::string v;
  if (auto s = nul_free_text(src, v); !s) return s;
  out = std::move(v);
  return {};
}

[[nodiscard]] Status u64(Source& src, std::uint64_t& out) {
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::kNumber) return invalid_type(src, "u64");
  auto n = src.read_number();
  if (!n) return std::unexpected(n.error());
  switch (n->type) {
    case json::Number::kPosInt: out = n->u; return {};
    case json::Number::kNegInt:
      return fail_at(src, "invalid value: " + json::describe_number(*n) + ", expected u64");
    case json::Number::kFloat:
      return fail_at(src, "invalid type: " + json::describe_number(*n) + ", expected u64");
  }
  return {};
}

[[nodiscard]] Status boolean(Source& src, bool& out) {
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::kBool) return invalid_type(src, "a boolean");
  auto b = src.read_bool();
  if (!b) return std::unexpected(b.error());
  out = *b;
  return {};
}

[[nodiscard]] Status opt_bool(Source& src, std::optional<bool>& out) {
  bool v = false;
  if (auto s = boolean(src, v); !s) return s;
  out = v;
  return {};
}

[[nodiscard]] Status opt_f64(Source& src, std::optional<double>& out) {
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::kNumber) return invalid_type(src, "f64");
  auto n = src.read_number();
  if (!n) return std::unexpected(n.error());
  switch (n->type) {
    case json::Number::kPosInt: out = static_cast<double>(n->u); break;
    case json::Number::kNegInt: out = static_cast<double>(n->i); break;
    case json::Number::kFloat: out = n->f; break;
  }
  return {};
}

template <class T, class ReadOne>
Status list(Source& src, std::vector<T>& out, ReadOne read_one) {
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::kArray) return invalid_type(src, "a sequence");
  if (auto s = src.begin_array(); !s) return s;
  for (;;) {
    auto more = src.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    T item{};
    if (auto s = read_one(src, item); !s) return s;
    out.push_back(std::move(item));
  }
}

Status nul_free_list(Source& src, std::vector<std::string>& out) { return list(src, out, nul_free_text); }

Status headers(Source& src, HeaderMap& out) {
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::kObject) return invalid_type(src, "a map");
  if (auto s = src.begin_object(); !s) return s;
  for (;;) {
    auto key = src.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return {};
    if ((*key)->find('\0') != std::string::npos) {
      return fail_at(src, "invalid value: header name with a NUL character");
    }
    std::string value;
    if (auto s = nul_free_text(src, value); !s) return s;
    out[std::move(**key)] = std::move(value);  // a repeated name keeps the later value
  }
}

// "unknown variant `x`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view value, std::span<const std::string_view> names) {
  std::string msg = "unknown variant `" + std::string(value) + "`, expected ";
  if (names.size() == 1) return msg + "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return msg + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  msg += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) msg += ", ";
    msg += "`" + std::string(names[i]) + "`";
  }
  return msg;
}

[[nodiscard]] Result<std::size_t> variant_name(Source& src, std::span<const std::string_view> names) {
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::kString) {
    auto s = invalid_type(src, "variant identifier");
    return std::unexpected(s.error());
  }
  auto name = src.read_string();
  if (!name) return std::unexpected(name.error());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (*name == names[i]) return i;
  }
  return fail_at(src, unknown_variant(*name, names));
}

// A named value: the name as a string, or an object with the name as its only
// key and null as its value.
template <class E>
[[nodiscard]] Status named(Source& src, std::optional<E>& out, std::span<const std::string_view> names,
             std::string_view enum_name) {
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::kString) {
    auto i = variant_name(src, names);
    if (!i) return std::unexpected(i.error());
    out = static_cast<E>(*i);
    return {};
  }
  const std::string expected = "enum " + std::string(enum_name);
  if (*kind != Kind::kObject) return invalid_type(src, expected);
  if (auto s = src.begin_object(); !s) return s;
  auto key = src.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return fail_at(src, "invalid type: map, expected " + expected);
  std::size_t index = names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (**key == names[i]) index = i;
  }
  if (index == names.size()) return fail_at(src, unknown_variant(**key, names));
  auto vk = src.peek();
  if (!vk) return std::unexpected(vk.error());
  if (*vk != Kind::kNull) return invalid_type(src, "unit variant");
  if (auto s = src.read_null(); !s) return s;
  auto end = src.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return fail_at(src, "expected value");
  out = static_cast<E>(index);
  return {};
}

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
  Status (*read)(Source&, R&);
};

template <class R>
struct RecordDesc {
  std::string_view expecting;    // value of the wrong kind
  std::string_view length_text;  // array form too short
  std::vector<Field<R>> fields;
};

template <class R>
[[nodiscard]] Status read_field(Source& src, const Field<R>& f, R& r) {
  if (f.presence == Presence::kOptional || f.presence == Presence::kOptionalDefaulted) {
    auto kind = src.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::kNull) return src.read_null();
  }
  return f.read(src, r);
}

template <class R>
[[nodiscard]] Status record_fields_from_object(Source& src, const RecordDesc<R>& d, R& r) {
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
    if (filled[idx]) return fail_at(src, "duplicate field `" + std::string(d.fields[idx].key) + "`");
    filled[idx] = true;
    if (auto s = read_field(src, d.fields[idx], r); !s) return s;
  }
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    if (!filled[i] && d.fields[i].presence == Presence::kRequired) {
      return fail_at(src, "missing field `" + std::string(d.fields[i].key) + "`");
    }
  }
  return {};
}

template <class R>
[[nodiscard]] Status record_fields_from_array(Source& src, const RecordDesc<R>& d, R& r) {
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
      return fail_at(src, "invalid length " + std::to_string(i) + ", expected " + std::string(d.length_text));
    }
    if (auto s = read_field(src, f, r); !s) return s;
  }
  if (!ended) return src.finish_record_array(d.fields.size());
  return {};
}

template <class R>
[[nodiscard]] Status record(Source& src, const RecordDesc<R>& d, R& r) {
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::kObject) {
    if (auto s = src.begin_object(); !s) return s;
    return record_fields_from_object(src, d, r);
  }
  if (*kind == Kind::kArray) {
    if (auto s = src.begin_array(); !s) return s;
    return record_fields_from_array(src, d, r);
  }
  return invalid_type(src, d.expecting);
}

template <class R>
[[nodiscard]] Status opt_record(Source& src, std::optional<R>& out, const RecordDesc<R>& d) {
  R r{};
  if (auto s = record(src, d, r); !s) return s;
  out = std::move(r);
  return {};
}

// A record tagged by "kind": in object form the other entries are collected
// whole first, then the variant named by "kind" is read from them; in array
// form the variant name comes first.
template <class V>
struct TaggedDesc {
  std::string_view expecting;
  std::vector<std::string_view> names;
  Status (*read_variant)(std::size_t index, Source& content, V& out);
};

template <class V>
[[nodiscard]] Status tagged(Source& src, const TaggedDesc<V>& d, V& out) {
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  json::Content collected;
  std::optional<std::size_t> tag;
  if (*kind == Kind::kObject) {
    if (auto s = src.begin_object(); !s) return s;
    collected.kind = Kind::kObject;
    for (;;) {
      auto key = src.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (**key == "kind") {
        if (tag) return fail_at(src, "duplicate field `kind`");
        auto i = variant_name(src, d.names);
        if (!i) return std::unexpected(i.error());
        tag = *i;
        continue;
      }
      auto value = src.capture();
      if (!value) return std::unexpected(value.error());
      collected.entries.emplace_back(std::move(**key), std::move(*value));
    }
  } else if (*kind == Kind::kArray) {
    if (auto s = src.begin_array(); !s) return s;
    collected.kind = Kind::kArray;
    auto first = src.next_element();
    if (!first) return std::unexpected(first.error());
    if (*first) {
      auto i = variant_name(src, d.names);
      if (!i) return std::unexpected(i.error());
      tag = *i;
      for (;;) {
        auto more = src.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto value = src.capture();
        if (!value) return std::unexpected(value.error());
        collected.items.push_back(std::move(*value));
      }
    }
  } else {
    return invalid_type(src, d.expecting);
  }
  if (!tag) return fail_at(src, "missing field `kind`");
  json::ContentSource content(collected, src);
  return d.read_variant(*tag, content, out);
}

// ---- the records --------------------------------------------------------------

using P = Presence;

const RecordDesc<S3UploadArgs> kS3Upload{
    "struct S3UploadArgs", "struct S3UploadArgs with 6 elements",
    {
        {"url", "", P::kRequired, [](Source& s, S3UploadArgs& r) { return nul_free_text(s, r.url); }},
        {"headers", "", P::kRequired, [](Source& s, S3UploadArgs& r) { return headers(s, r.headers); }},
        {"body_path", "", P::kRequired, [](Source& s, S3UploadArgs& r) { return nul_free_text(s, r.body_path); }},
        {"filename", "", P::kRequired, [](Source& s, S3UploadArgs& r) { return text(s, r.filename); }},
        {"file_size", "", P::kRequired, [](Source& s, S3UploadArgs& r) { return u64(s, r.file_size); }},
        {"result_path", "", P::kRequired, [](Source& s, S3UploadArgs& r) { return nul_free_text(s, r.result_path); }},
    }};

const RecordDesc<S3DownloadArgs> kS3Download{
    "struct S3DownloadArgs", "struct S3DownloadArgs with 6 elements",
    {
        {"url", "", P::kRequired, [](Source& s, S3DownloadArgs& r) { return nul_free_text(s, r.url); }},
        {"headers", "", P::kRequired, [](Source& s, S3DownloadArgs& r) { return headers(s, r.headers); }},
        {"destination_path", "", P::kRequired,
         [](Source& s, S3DownloadArgs& r) { return nul_free_text(s, r.destination_path); }},
        {"filename", "", P::kRequired, [](Source& s, S3DownloadArgs& r) { return text(s, r.filename); }},
        {"expected_size", "", P::kRequired, [](Source& s, S3DownloadArgs& r) { return u64(s, r.expected_size); }},
        {"result_path", "", P::kRequired, [](Source& s, S3DownloadArgs& r) { return nul_free_text(s, r.result_path); }},
    }};

const RecordDesc<S3CopyUpload> kCopyUpload{
    "struct variant S3CopyOp::Upload", "struct variant S3CopyOp::Upload with 5 elements",
    {
        {"local_path", "", P::kRequired, [](Source& s, S3CopyUpload& r) { return nul_free_text(s, r.local_path); }},
        {"url", "", P::kRequired, [](Source& s, S3CopyUpload& r) { return nul_free_text(s, r.url); }},
        {"headers", "", P::kRequired, [](Source& s, S3CopyUpload& r) { return headers(s, r.headers); }},
        {"filename", "", P::kRequired, [](Source& s, S3CopyUpload& r) { return text(s, r.filename); }},
        {"file_size", "", P::kRequired, [](Source& s, S3CopyUpload& r) { return u64(s, r.file_size); }},
    }};

const RecordDesc<S3CopyDownload> kCopyDownload{
    "struct variant S3CopyOp::Download", "struct variant S3CopyOp::Download with 5 elements",
    {
        {"url", "", P::kRequired, [](Source& s, S3CopyDownload& r) { return nul_free_text(s, r.url); }},
        {"headers", "", P::kRequired, [](Source& s, S3CopyDownload& r) { return headers(s, r.headers); }},
        {"local_path", "", P::kRequired, [](Source& s, S3CopyDownload& r) { return nul_free_text(s, r.local_path); }},
        {"filename", "", P::kRequired, [](Source& s, S3CopyDownload& r) { return text(s, r.filename); }},
        {"expected_size", "", P::kRequired, [](Source& s, S3CopyDownload& r) { return u64(s, r.expected_size); }},
    }};

template <class V, class Alt>
[[nodiscard]] Status variant_record(Source& s, V& out, const RecordDesc<Alt>& d) {
  Alt alt{};
  if (auto st = record(s, d, alt); !st) return st;
  out = std::move(alt);
  return {};
}

const TaggedDesc<S3CopyOp> kS3CopyOp{
    "internally tagged enum S3CopyOp",
    {"upload", "download"},
    [](std::size_t i, Source& s, S3CopyOp& out) {
      return i == 0 ? variant_record(s, out, kCopyUpload) : variant_record(s, out, kCopyDownload);
    }};

const RecordDesc<S3CopyArgs> kS3Copy{
    "struct S3CopyArgs", "struct S3CopyArgs with 3 elements",
    {
        {"ops", "", P::kRequired,
         [](Source& s, S3CopyArgs& r) {
           return list(s, r.ops, [](Source& s2, S3CopyOp& op) { return tagged(s2, kS3CopyOp, op); });
         }},
        {"total_expected_bytes", "", P::kRequired,
         [](Source& s, S3CopyArgs& r) { return u64(s, r.total_expected_bytes); }},
        {"result_path", "", P::kRequired, [](Source& s, S3CopyArgs& r) { return nul_free_text(s, r.result_path); }},
    }};

const RecordDesc<S3CloneServer> kCloneServer{
    "struct variant S3CloneOp::Server", "struct variant S3CloneOp::Server with 3 elements",
    {
        {"url", "", P::kRequired, [](Source& s, S3CloneServer& r) { return nul_free_text(s, r.url); }},
        {"headers", "", P::kRequired, [](Source& s, S3CloneServer& r) { return headers(s, r.headers); }},
        {"filename", "", P::kRequired, [](Source& s, S3CloneServer& r) { return text(s, r.filename); }},
    }};

const RecordDesc<S3CloneStream> kCloneStream{
    "struct variant S3CloneOp::Stream", "struct variant S3CloneOp::Stream with 6 elements",
    {
        {"src_url", "", P::kRequired, [](Source& s, S3CloneStream& r) { return nul_free_text(s, r.src_url); }},
        {"src_headers", "", P::kRequired, [](Source& s, S3CloneStream& r) { return headers(s, r.src_headers); }},
        {"dst_url", "", P::kRequired, [](Source& s, S3CloneStream& r) { return nul_free_text(s, r.dst_url); }},
        {"dst_headers", "", P::kRequired, [](Source& s, S3CloneStream& r) { return headers(s, r.dst_headers); }},
        {"filename", "", P::kRequired, [](Source& s, S3CloneStream& r) { return text(s, r.filename); }},
        {"expected_size", "", P::kRequired, [](Source& s, S3CloneStream& r) { return u64(s, r.expected_size); }},
    }};

const TaggedDesc<S3CloneOp> kS3CloneOp{
    "internally tagged enum S3CloneOp",
    {"server", "stream"},
    [](std::size_t i, Source& s, S3CloneOp& out) {
      return i == 0 ? variant_record(s, out, kCloneServer) : variant_record(s, out, kCloneStream);
    }};

const RecordDesc<S3DeleteOp> kS3Delete{
    "struct S3DeleteOp", "struct S3DeleteOp with 3 elements",
    {
        {"url", "", P::kRequired, [](Source& s, S3DeleteOp& r) { return nul_free_text(s, r.url); }},
        {"headers", "", P::kRequired, [](Source& s, S3DeleteOp& r) { return headers(s, r.headers); }},
        {"key_display", "", P::kRequired, [](Source& s, S3DeleteOp& r) { return text(s, r.key_display); }},
    }};

const RecordDesc<S3CloneArgs> kS3Clone{
    "struct S3CloneArgs", "struct S3CloneArgs with 6 elements",
    {
        {"ops", "", P::kRequired,
         [](Source& s, S3CloneArgs& r) {
           return list(s, r.ops, [](Source& s2, S3CloneOp& op) { return tagged(s2, kS3CloneOp, op); });
         }},
        {"total_expected_bytes", "", P::kRequired,
         [](Source& s, S3CloneArgs& r) { return u64(s, r.total_expected_bytes); }},
        {"result_path", "", P::kRequired, [](Source& s, S3CloneArgs& r) { return nul_free_text(s, r.result_path); }},
        {"delete_sources", "", P::kDefaulted, [](Source& s, S3CloneArgs& r) { return boolean(s, r.delete_sources); }},
        {"silent", "", P::kDefaulted, [](Source& s, S3CloneArgs& r) { return boolean(s, r.silent); }},
        {"src_delete_ops", "", P::kDefaulted,
         [](Source& s, S3CloneArgs& r) {
           return list(s, r.src_delete_ops, [](Source& s2, S3DeleteOp& op) { return record(s2, kS3Delete, op); });
         }},
    }};

const RecordDesc<VideoMetadataArgs> kVideoMetadata{
    "struct VideoMetadataArgs", "struct VideoMetadataArgs with 4 elements",
    {
        {"input_path", "", P::kRequired,
         [](Source& s, VideoMetadataArgs& r) { return nul_free_text(s, r.input_path); }},
        {"ffprobe_path", "FFprobe_path", P::kOptional,
         [](Source& s, VideoMetadataArgs& r) { return opt_nul_free_text(s, r.ffprobe_path); }},
        {"args_path", "", P::kOptional,
         [](Source& s, VideoMetadataArgs& r) { return opt_nul_free_text(s, r.args_path); }},
        {"result_path", "", P::kRequired,
         [](Source& s, VideoMetadataArgs& r) { return nul_free_text(s, r.result_path); }},
    }};

const RecordDesc<TranscodeArgs> kTranscode{
    "struct TranscodeArgs", "struct TranscodeArgs with 11 elements",
    {
        {"job_id", "", P::kRequired, [](Source& s, TranscodeArgs& r) { return text(s, r.job_id); }},
        {"input_path", "", P::kRequired, [](Source& s, TranscodeArgs& r) { return nul_free_text(s, r.input_path); }},
        {"output_path", "", P::kRequired, [](Source& s, TranscodeArgs& r) { return nul_free_text(s, r.output_path); }},
        {"ffmpeg_args", "FFmpeg_args", P::kRequired,
         [](Source& s, TranscodeArgs& r) { return nul_free_list(s, r.ffmpeg_args); }},
        {"ffmpeg_path", "FFmpeg_path", P::kOptional,
         [](Source& s, TranscodeArgs& r) { return opt_nul_free_text(s, r.ffmpeg_path); }},
        {"ffprobe_path", "FFprobe_path", P::kOptional,
         [](Source& s, TranscodeArgs& r) { return opt_nul_free_text(s, r.ffprobe_path); }},
        {"tape_name", "", P::kRequired, [](Source& s, TranscodeArgs& r) { return text(s, r.tape_name); }},
        {"master_clip_name", "", P::kRequired, [](Source& s, TranscodeArgs& r) { return text(s, r.master_clip_name); }},
        {"args_path", "", P::kOptional, [](Source& s, TranscodeArgs& r) { return opt_nul_free_text(s, r.args_path); }},
        {"status_path", "", P::kRequired, [](Source& s, TranscodeArgs& r) { return nul_free_text(s, r.status_path); }},
        {"result_path", "", P::kRequired, [](Source& s, TranscodeArgs& r) { return nul_free_text(s, r.result_path); }},
    }};

const RecordDesc<AdvancedOutputSpec> kAdvancedOutput{
    "struct AdvancedOutputSpec", "struct AdvancedOutputSpec with 2 elements",
    {
        {"path", "", P::kRequired, [](Source& s, AdvancedOutputSpec& r) { return nul_free_text(s, r.path); }},
        {"args", "", P::kDefaulted, [](Source& s, AdvancedOutputSpec& r) { return nul_free_list(s, r.args); }},
    }};

const RecordDesc<AdvancedTranscodeArgs> kAdvancedTranscode{
    "struct AdvancedTranscodeArgs", "struct AdvancedTranscodeArgs with 12 elements",
    {
        {"job_id", "", P::kRequired, [](Source& s, AdvancedTranscodeArgs& r) { return text(s, r.job_id); }},
        {"inputs", "", P::kRequired, [](Source& s, AdvancedTranscodeArgs& r) { return nul_free_list(s, r.inputs); }},
        {"global_args", "", P::kDefaulted,
         [](Source& s, AdvancedTranscodeArgs& r) { return nul_free_list(s, r.global_args); }},
        {"filter_complex", "", P::kOptionalDefaulted,
         [](Source& s, AdvancedTranscodeArgs& r) { return opt_nul_free_text(s, r.filter_complex); }},
        {"outputs", "", P::kRequired,
         [](Source& s, AdvancedTranscodeArgs& r) {
           return list(s, r.outputs,
                       [](Source& s2, AdvancedOutputSpec& o) { return record(s2, kAdvancedOutput, o); });
         }},
        {"ffmpeg_path", "", P::kOptional,
         [](Source& s, AdvancedTranscodeArgs& r) { return opt_nul_free_text(s, r.ffmpeg_path); }},
        {"ffprobe_path", "", P::kOptional,
         [](Source& s, AdvancedTranscodeArgs& r) { return opt_nul_free_text(s, r.ffprobe_path); }},
        {"tape_name", "", P::kDefaulted, [](Source& s, AdvancedTranscodeArgs& r) { return text(s, r.tape_name); }},
        {"master_clip_name", "", P::kDefaulted,
         [](Source& s, AdvancedTranscodeArgs& r) { return text(s, r.master_clip_name); }},
        {"args_path", "", P::kOptional,
         [](Source& s, AdvancedTranscodeArgs& r) { return opt_nul_free_text(s, r.args_path); }},
        {"status_path", "", P::kRequired,
         [](Source& s, AdvancedTranscodeArgs& r) { return nul_free_text(s, r.status_path); }},
        {"result_path", "", P::kRequired,
         [](Source& s, AdvancedTranscodeArgs& r) { return nul_free_text(s, r.result_path); }},
    }};

// The three digests are optional additions after the addresses; a caller
// that knows them gets each download checked before it is installed.
const RecordDesc<InstallToolUrls> kToolUrls{
    "struct InstallToolUrls", "struct InstallToolUrls with 3 elements",
    {
        {"ffmpeg", "", P::kRequired, [](Source& s, InstallToolUrls& r) { return nul_free_text(s, r.ffmpeg); }},
        {"ffprobe", "", P::kRequired, [](Source& s, InstallToolUrls& r) { return nul_free_text(s, r.ffprobe); }},
        {"ffplay", "", P::kRequired, [](Source& s, InstallToolUrls& r) { return nul_free_text(s, r.ffplay); }},
        {"ffmpeg_sha256", "", P::kOptionalDefaulted,
         [](Source& s, InstallToolUrls& r) { return opt_text(s, r.ffmpeg_sha256); }},
        {"ffprobe_sha256", "", P::kOptionalDefaulted,
         [](Source& s, InstallToolUrls& r) { return opt_text(s, r.ffprobe_sha256); }},
        {"ffplay_sha256", "", P::kOptionalDefaulted,
         [](Source& s, InstallToolUrls& r) { return opt_text(s, r.ffplay_sha256); }},
    }};

const RecordDesc<InstallFfmpegToolsArgs> kInstallFfmpegTools{
    "struct InstallFfmpegToolsArgs", "struct InstallFfmpegToolsArgs with 4 elements",
    {
        {"mode", "", P::kRequired, [](Source& s, InstallFfmpegToolsArgs& r) { return text(s, r.mode); }},
        {"urls", "", P::kOptional,
         [](Source& s, InstallFfmpegToolsArgs& r) { return opt_record(s, r.urls, kToolUrls); }},
        {"args_path", "", P::kOptional,
         [](Source& s, InstallFfmpegToolsArgs& r) { return opt_nul_free_text(s, r.args_path); }},
        {"result_path", "", P::kRequired,
         [](Source& s, InstallFfmpegToolsArgs& r) { return nul_free_text(s, r.result_path); }},
    }};

// "force" is optional (absent: false) so that either form the plug-in writes
// is accepted; the array form still needs all eight elements.
const RecordDesc<InstallArgs> kInstall{
    "struct InstallArgs", "struct InstallArgs with 8 elements",
    {
        {"job_id", "", P::kRequired, [](Source& s, InstallArgs& r) { return text(s, r.job_id); }},
        {"whisper_cli_url", "", P::kRequired,
         [](Source& s, InstallArgs& r) { return nul_free_text(s, r.whisper_cli_url); }},
        {"metal_shaders_url", "", P::kOptional,
         [](Source& s, InstallArgs& r) { return opt_nul_free_text(s, r.metal_shaders_url); }},
        {"sha256_whisper_cli", "", P::kRequired,
         [](Source& s, InstallArgs& r) { return text(s, r.sha256_whisper_cli); }},
        {"sha256_metal_shaders", "", P::kOptional,
         [](Source& s, InstallArgs& r) { return opt_text(s, r.sha256_metal_shaders); }},
        {"force", "", P::kDefaulted, [](Source& s, InstallArgs& r) { return boolean(s, r.force); }},
        {"bin_dir", "", P::kRequired, [](Source& s, InstallArgs& r) { return path(s, r.bin_dir); }},
        {"result_path", "", P::kRequired, [](Source& s, InstallArgs& r) { return path(s, r.result_path); }},
    }};

const RecordDesc<InstallModelArgs> kInstallModel{
    "struct InstallModelArgs", "struct InstallModelArgs with 9 elements",
    {
        {"job_id", "", P::kRequired, [](Source& s, InstallModelArgs& r) { return text(s, r.job_id); }},
        {"name", "", P::kRequired, [](Source& s, InstallModelArgs& r) { return text(s, r.name); }},
        {"url", "", P::kRequired, [](Source& s, InstallModelArgs& r) { return nul_free_text(s, r.url); }},
        {"sha256", "", P::kRequired, [](Source& s, InstallModelArgs& r) { return text(s, r.sha256); }},
        {"bytes", "", P::kRequired, [](Source& s, InstallModelArgs& r) { return u64(s, r.bytes); }},
        {"force", "", P::kDefaulted, [](Source& s, InstallModelArgs& r) { return boolean(s, r.force); }},
        {"dest_dir", "", P::kDefaulted, [](Source& s, InstallModelArgs& r) { return path(s, r.dest_dir); }},
        {"dest_path", "", P::kRequired, [](Source& s, InstallModelArgs& r) { return path(s, r.dest_path); }},
        {"result_path", "", P::kRequired, [](Source& s, InstallModelArgs& r) { return path(s, r.result_path); }},
    }};

const RecordDesc<TranscribeInputPath> kInputPath{
    "struct variant TranscribeInput::Path", "struct variant TranscribeInput::Path with 1 element",
    {
        {"value", "", P::kRequired, [](Source& s, TranscribeInputPath& r) { return nul_free_text(s, r.value); }},
    }};

const RecordDesc<TranscribeInputS3> kInputS3{
    "struct variant TranscribeInput::S3", "struct variant TranscribeInput::S3 with 4 elements",
    {
        {"bucket", "", P::kRequired, [](Source& s, TranscribeInputS3& r) { return text(s, r.bucket); }},
        {"key", "", P::kRequired, [](Source& s, TranscribeInputS3& r) { return text(s, r.key); }},
        {"region", "", P::kOptionalDefaulted, [](Source& s, TranscribeInputS3& r) { return opt_text(s, r.region); }},
        {"endpoint", "", P::kOptionalDefaulted,
         [](Source& s, TranscribeInputS3& r) { return opt_nul_free_text(s, r.endpoint); }},
    }};

const TaggedDesc<TranscribeInput> kTranscribeInput{
    "internally tagged enum TranscribeInput",
    {"path", "s3"},
    [](std::size_t i, Source& s, TranscribeInput& out) {
      return i == 0 ? variant_record(s, out, kInputPath) : variant_record(s, out, kInputS3);
    }};

constexpr std::array<std::string_view, 5> kOutputFormats{"text", "json", "srt", "vtt", "video_log_json"};
constexpr std::array<std::string_view, 8> kBoundaryModes{"auto",         "video_fade_to_black", "scene_change",
                                                         "none",         "conservative",        "aggressive",
                                                         "speaker_change", "topic_shift"};

const RecordDesc<OutputSpec> kOutputSpec{
    "struct OutputSpec", "struct OutputSpec with 2 elements",
    {
        {"format", "", P::kRequired,
         [](Source& s, OutputSpec& r) {
           std::optional<OutputFormat> f;
           if (auto st = named(s, f, kOutputFormats, "OutputFormat"); !st) return st;
           r.format = *f;
           return Status{};
         }},
        {"path", "", P::kRequired, [](Source& s, OutputSpec& r) { return nul_free_text(s, r.path); }},
    }};

using VL = VideoLogConfig;
const RecordDesc<VideoLogConfig> kVideoLog{
    "struct VideoLogConfig", "struct VideoLogConfig with 12 elements",
    {
        {"source", "", P::kOptionalDefaulted, [](Source& s, VL& r) { return opt_text(s, r.source); }},
        {"timecodeStart", "", P::kOptionalDefaulted, [](Source& s, VL& r) { return opt_text(s, r.timecodeStart); }},
        {"frameRate", "", P::kOptionalDefaulted, [](Source& s, VL& r) { return opt_f64(s, r.frameRate); }},
        {"pauseThresholdSeconds", "", P::kOptionalDefaulted,
         [](Source& s, VL& r) { return opt_f64(s, r.pauseThresholdSeconds); }},
        {"minBlockSeconds", "", P::kOptionalDefaulted, [](Source& s, VL& r) { return opt_f64(s, r.minBlockSeconds); }},
        {"maxBlockSeconds", "", P::kOptionalDefaulted, [](Source& s, VL& r) { return opt_f64(s, r.maxBlockSeconds); }},
        {"detectBlack", "", P::kOptionalDefaulted, [](Source& s, VL& r) { return opt_bool(s, r.detectBlack); }},
        {"detectScenes", "", P::kOptionalDefaulted, [](Source& s, VL& r) { return opt_bool(s, r.detectScenes); }},
        {"blackMinDurationSeconds", "", P::kOptionalDefaulted,
         [](Source& s, VL& r) { return opt_f64(s, r.blackMinDurationSeconds); }},
        {"sceneThreshold", "", P::kOptionalDefaulted, [](Source& s, VL& r) { return opt_f64(s, r.sceneThreshold); }},
        {"visualBoundaryMinSilenceSeconds", "", P::kOptionalDefaulted,
         [](Source& s, VL& r) { return opt_f64(s, r.visualBoundaryMinSilenceSeconds); }},
        {"boundaryMode", "", P::kOptionalDefaulted,
         [](Source& s, VL& r) { return named(s, r.boundaryMode, kBoundaryModes, "BoundaryMode"); }},
    }};

const RecordDesc<TranscribeArgs> kTranscribe{
    "struct TranscribeArgs", "struct TranscribeArgs with 11 elements",
    {
        {"job_id", "", P::kRequired, [](Source& s, TranscribeArgs& r) { return text(s, r.job_id); }},
        {"input", "", P::kRequired, [](Source& s, TranscribeArgs& r) { return tagged(s, kTranscribeInput, r.input); }},
        {"model_path", "", P::kRequired, [](Source& s, TranscribeArgs& r) { return path(s, r.model_path); }},
        {"whisper_cli_path", "", P::kRequired,
         [](Source& s, TranscribeArgs& r) { return path(s, r.whisper_cli_path); }},
        {"ffmpeg_path", "", P::kRequired, [](Source& s, TranscribeArgs& r) { return path(s, r.ffmpeg_path); }},
        {"language", "", P::kOptional, [](Source& s, TranscribeArgs& r) { return opt_nul_free_text(s, r.language); }},
        {"translate", "", P::kDefaulted, [](Source& s, TranscribeArgs& r) { return boolean(s, r.translate); }},
        {"outputs", "", P::kRequired,
         [](Source& s, TranscribeArgs& r) {
           return list(s, r.outputs, [](Source& s2, OutputSpec& o) { return record(s2, kOutputSpec, o); });
         }},
        {"status_path", "", P::kRequired, [](Source& s, TranscribeArgs& r) { return path(s, r.status_path); }},
        {"args_path", "", P::kRequired, [](Source& s, TranscribeArgs& r) { return path(s, r.args_path); }},
        {"video_log", "", P::kOptionalDefaulted,
         [](Source& s, TranscribeArgs& r) { return opt_record(s, r.video_log, kVideoLog); }},
    }};

template <class R>
[[nodiscard]] Result<R> parse_whole(std::string_view text, const RecordDesc<R>& d) {
  json::TextSource src(text);
  R r{};
  if (auto s = record(src, d, r); !s) return std::unexpected(s.error());
  if (auto s = src.finish(); !s) return std::unexpected(s.error());
  return r;
}

template <class R>
[[nodiscard]] Result<R> read_speech(const std::filesystem::path& file, Result<R> (*parse)(std::string_view)) {
  auto text = read_args_file(file);
  if (!text) return std::unexpected(common::with_prefix(text.error(), "read args: "));
  auto rec = parse(*text);
  if (!rec) return std::unexpected(common::with_prefix(rec.error(), "parse args: "));
  return rec;
}

}  // namespace

Result<S3UploadArgs> parse_s3_upload_args(std::string_view t) { return parse_whole(t, kS3Upload); }
Result<S3DownloadArgs> parse_s3_download_args(std::string_view t) { return parse_whole(t, kS3Download); }
Result<S3CopyArgs> parse_s3_copy_args(std::string_view t) { return parse_whole(t, kS3Copy); }
Result<S3CloneArgs> parse_s3_clone_args(std::string_view t) { return parse_whole(t, kS3Clone); }
Result<VideoMetadataArgs> parse_video_metadata_args(std::string_view t) { return parse_whole(t, kVideoMetadata); }
Result<TranscodeArgs> parse_transcode_args(std::string_view t) { return parse_whole(t, kTranscode); }
Result<AdvancedTranscodeArgs> parse_advanced_transcode_args(std::string_view t) {
  return parse_whole(t, kAdvancedTranscode);
}
Result<InstallFfmpegToolsArgs> parse_install_ffmpeg_tools_args(std::string_view t) {
  return parse_whole(t, kInstallFfmpegTools);
}
Result<InstallArgs> parse_install_args(std::string_view t) { return parse_whole(t, kInstall); }
Result<InstallModelArgs> parse_install_model_args(std::string_view t) { return parse_whole(t, kInstallModel); }
Result<TranscribeArgs> parse_transcribe_args(std::string_view t) { return parse_whole(t, kTranscribe); }

Result<std::string> read_args_file(const std::filesystem::path& path) {
  auto text = common::read_regular_file(path);
  if (!text) return text;
  if (!common::is_valid_utf8(*text)) return common::fail(common::Code::kInvalidArgument, "stream did not contain valid UTF-8");
  return text;
}

Result<InstallArgs> read_install_args(const std::filesystem::path& p) { return read_speech(p, parse_install_args); }
Result<InstallModelArgs> read_install_model_args(const std::filesystem::path& p) {
  return read_speech(p, parse_install_model_args);
}
Result<TranscribeArgs> read_transcribe_args(const std::filesystem::path& p) {
  return read_speech(p, parse_transcribe_args);
}

}  // namespace tolvo::helper::records
