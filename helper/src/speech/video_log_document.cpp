#include "helper/src/speech/video_log_document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tolvo::helper::speech {
namespace {

// Big enough that handing a piece on costs little beside making it, small
// enough to stay in the processor's cache until it is written.
constexpr std::size_t kPiece = 256 * 1024;
// "-1.7976931348623157e+308" is the longest number: 24 bytes.
constexpr std::size_t kNumberRoom = 32;
// A record's member names, separators and indentation, with ample margin.
constexpr std::size_t kBlockLayoutRoom = 512;
constexpr std::size_t kWordLayoutRoom = 256;
constexpr std::size_t kListItemLayoutRoom = 16;

// At most six bytes per byte once escaped ("\u001f"; a replaced invalid byte
// takes three), and the quotes.
constexpr std::size_t string_room(std::string_view s) { return 6 * s.size() + 2; }
std::size_t string_or_null_room(const std::optional<std::string>& s) { return s ? string_room(*s) : 4; }

std::size_t list_room(const std::vector<std::string>& list) {
  std::size_t n = 2 * kListItemLayoutRoom;
  for (const auto& s : list) n += string_room(s) + kListItemLayoutRoom;
  return n;
}

std::size_t room_of(const Media& m) {
  return kBlockLayoutRoom + string_room(m.source) + string_room(m.timecode_start) + 2 * kNumberRoom;
}

std::size_t room_of(const Engine& e) {
  return kBlockLayoutRoom + string_room(e.name) + string_room(e.model) + string_or_null_room(e.language);
}

std::size_t room_of(const Block& b) {
  return kBlockLayoutRoom + string_room(b.id) + string_room(b.start_tc) + string_room(b.end_tc) + string_room(b.type) +
         string_or_null_room(b.speaker) + string_or_null_room(b.question) + string_or_null_room(b.answer) +
         string_room(b.transcript) + string_room(b.summary) + list_room(b.keywords) + string_room(b.boundary_reason) +
         3 * kNumberRoom;
}

std::size_t room_of(const WordRef& w, std::string_view block_id) {
  return kWordLayoutRoom + string_room(w.word) + string_room(block_id) + 3 * kNumberRoom;
}

char* put_text(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Most numbers of a log are times in whole milliseconds or probabilities of a
// few digits, where the general search for the shortest digits is at its
// slowest. Such a v is m millionths exactly when m / 10^6 == v (the division
// rounds as reading the text back does), and below 10^9 two texts of whole
// millionths lie further apart than v's neighbours, so m's digits are the
// shortest. Returns the end, or null for any other positive value.
char* put_micro_number(char* at, double v) {
  constexpr double kScale = 1e6;
  if (!(v >= 1e-4 && v < 1e9)) return nullptr;  // plain form only, and exact in 64 bits below
  // Any m that passes the test below is the one, so plain truncation of the
  // rounded product serves (no call into the maths library).
  const auto m = static_cast<std::uint64_t>(v * kScale + 0.5);
  if (static_cast<double>(m) / kScale != v) return nullptr;
  const auto whole = static_cast<std::uint32_t>(m / 1000000);
  const auto fraction = static_cast<std::uint32_t>(m % 1000000);
  at = std::to_chars(at, at + 12, whole).ptr;
  *at++ = '.';
  if (fraction == 0) {
    *at++ = '0';
    return at;
  }
  // Six digits two at a time, then the trailing zeros taken off again.
  std::memcpy(at, kDigitPairs + 2 * (fraction / 10000), 2);
  std::memcpy(at + 2, kDigitPairs + 2 * (fraction / 100 % 100), 2);
  std::memcpy(at + 4, kDigitPairs + 2 * (fraction % 100), 2);
  at += 6;
  while (at[-1] == '0') --at;
  return at;
}

// A number laid out as the helper's JSON library lays it out, with the
// shortest digits that read back exactly (the library's own search now and
// then gives more): in plain form from 1e-4 up to 1e15 with ".0" on whole
// values ("3600.0", "0.0001"), otherwise as "1.5e+16" / "1e-05"; null when
// not finite. Writes at most kNumberRoom bytes at `at`; returns their end.
char* put_number(char* at, double v) {
  if (!std::isfinite(v)) return put_text(at, "null");
  if (v == 0) return put_text(at, std::signbit(v) ? "-0.0" : "0.0");
  if (v < 0) {
    *at++ = '-';
    v = -v;
  }
  if (char* done = put_micro_number(at, v)) return done;
  // "d.ddde+XX": the shortest digits, then the power of ten of the first.
  char sci[32];
  const char* const sci_end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  char digits[24];
  int k = 0;
  const char* c = sci;
  for (; *c != 'e'; ++c) {
    if (*c != '.') digits[k++] = *c;
  }
  const bool negative_exponent = c[1] == '-';
  int exponent = 0;
  for (c += 2; c < sci_end; ++c) exponent = exponent * 10 + (*c - '0');
  if (negative_exponent) exponent = -exponent;

  const int n = exponent + 1;  // digits before the decimal point
  const auto some = [&](int from, int count) {
    return std::string_view(digits + from, static_cast<std::size_t>(count));
  };
  if (k <= n && n <= 15) {
    at = put_text(at, some(0, k));
    at = std::fill_n(at, n - k, '0');
    return put_text(at, ".0");
  }
  if (0 < n && n <= 15) {
    at = put_text(at, some(0, n));
    *at++ = '.';
    return put_text(at, some(n, k - n));
  }
  if (-4 < n && n <= 0) {
    at = put_text(at, "0.");
    at = std::fill_n(at, -n, '0');
    return put_text(at, some(0, k));
  }
  *at++ = digits[0];
  if (k > 1) {
    *at++ = '.';
    at = put_text(at, some(1, k - 1));
  }
  const int e = n - 1;
  const int magnitude = e < 0 ? -e : e;
  *at++ = 'e';
  *at++ = e < 0 ? '-' : '+';
  if (magnitude < 10) *at++ = '0';  // at least two digits, as "%02d"
  return std::to_chars(at, at + 3, magnitude).ptr;
}

// Where the document is made: one buffer, handed on whole whenever the next
// record might not fit. Every record makes its room first; the writes inside
// that room are not checked again.
class Out {
 public:
  // `capacity` holds the largest record.
  Out(const common::ByteSink& put, std::size_t capacity)
      : put_(put), buffer_(std::make_unique_for_overwrite<char[]>(capacity)), capacity_(capacity) {}

  // False once a piece could not be handed on: the rest is not made. A
  // record larger than the buffer (only a word of many kilobytes could be)
  // gets a larger one; that allocation may throw.
  [[nodiscard]] bool room(std::size_t n) {
    if (capacity_ - used_ >= n) return true;
    if (!hand_on()) return false;
    if (n > capacity_) {
      buffer_ = std::make_unique_for_overwrite<char[]>(n);
      capacity_ = n;
    }
    return true;
  }
  // Stops the document with `error`, unless a piece already failed: nothing
  // more is handed on. Returns false, as room() does once stopped.
  bool stop(common::Error error) {
    if (status_) status_ = std::unexpected(std::move(error));
    return false;
  }
  [[nodiscard]] bool handed_on_any() const { return handed_on_any_; }
  [[nodiscard]] common::Status finish() {
    (void)hand_on();
    return status_;
  }

  void layout(std::string_view text) { used_ = static_cast<std::size_t>(put_text(end(), text) - buffer_.get()); }
  void number(double v) { used_ = static_cast<std::size_t>(put_number(end(), v) - buffer_.get()); }
  void number_or_null(const std::optional<double>& v) { v ? number(*v) : layout("null"); }
  void text_or_null(const std::optional<std::string>& s) { s ? text(*s) : layout("null"); }
  void text(std::string_view s) {
    // Most texts are plain ASCII and go in as they are, checked as they are copied.
    char* at = end();
    *at++ = '"';
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return escaped_text(s);
      *at++ = ch;
    }
    *at++ = '"';
    used_ = static_cast<std::size_t>(at - buffer_.get());
  }

 private:
  char* end() { return buffer_.get() + used_; }
  void escaped_text(std::string_view s) {
    escaped_.clear();
    common::append_json_string(escaped_, s);
    layout(escaped_);
  }
  bool hand_on() {
    if (status_ && used_ > 0) {
      status_ = put_(std::string_view(buffer_.get(), used_));
      handed_on_any_ = true;
    }
    used_ = 0;
    return status_.has_value();
  }

  const common::ByteSink& put_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  bool handed_on_any_ = false;
  common::Status status_;
  std::string escaped_;  // reused, so only its first few texts allocate
};

// The records below spell out the file's layout: two spaces per level, the
// top-level members at one level, the records of "blocks" and "words" at two
// and their members at three.

bool write_media(Out& o, const Media& m) {
  if (!o.room(room_of(m))) return false;
  o.layout("{\n    \"source\": ");
  o.text(m.source);
  o.layout(",\n    \"duration_seconds\": ");
  o.number(m.duration_seconds);
  o.layout(",\n    \"timecode_start\": ");
  o.text(m.timecode_start);
  o.layout(",\n    \"frame_rate\": ");
  o.number(m.frame_rate);
  o.layout("\n  }");
  return true;
}

bool write_engine(Out& o, const Engine& e) {
  if (!o.room(room_of(e))) return false;
  o.layout("{\n    \"name\": ");
  o.text(e.name);
  o.layout(",\n    \"model\": ");
  o.text(e.model);
  o.layout(",\n    \"language\": ");
  o.text_or_null(e.language);
  o.layout("\n  }");
  return true;
}

// A list of texts whose items sit at `indent` and its closing bracket two
// spaces less; "[]" when empty. Within room already made.
void write_texts(Out& o, const std::vector<std::string>& list, std::string_view indent) {
  if (list.empty()) {
    o.layout("[]");
    return;
  }
  o.layout("[");
  for (std::size_t i = 0; i < list.size(); ++i) {
    o.layout(i == 0 ? "\n" : ",\n");
    o.layout(indent);
    o.text(list[i]);
  }
  o.layout("\n");
  o.layout(indent.substr(2));
  o.layout("]");
}

bool write_block(Out& o, const Block& b) {
  if (!o.room(room_of(b))) return false;
  o.layout("{\n      \"id\": ");
  o.text(b.id);
  o.layout(",\n      \"start_seconds\": ");
  o.number(b.start_seconds);
  o.layout(",\n      \"end_seconds\": ");
  o.number(b.end_seconds);
  o.layout(",\n      \"start_tc\": ");
  o.text(b.start_tc);
  o.layout(",\n      \"end_tc\": ");
  o.text(b.end_tc);
  o.layout(",\n      \"type\": ");
  o.text(b.type);
  o.layout(",\n      \"speaker\": ");
  o.text_or_null(b.speaker);
  o.layout(",\n      \"question\": ");
  o.text_or_null(b.question);
  o.layout(",\n      \"answer\": ");
  o.text_or_null(b.answer);
  o.layout(",\n      \"transcript\": ");
  o.text(b.transcript);
  o.layout(",\n      \"summary\": ");
  o.text(b.summary);
  o.layout(",\n      \"keywords\": ");
  write_texts(o, b.keywords, "        ");
  o.layout(",\n      \"confidence\": ");
  o.number_or_null(b.confidence);
  o.layout(",\n      \"boundary_reason\": ");
  o.text(b.boundary_reason);
  o.layout("\n    }");
  return true;
}

bool write_word(Out& o, const WordRef& w, std::string_view block_id) {
  if (!o.room(room_of(w, block_id))) return false;
  o.layout("{\n      \"word\": ");
  o.text(w.word);
  o.layout(",\n      \"start_seconds\": ");
  o.number(w.start_seconds);
  o.layout(",\n      \"end_seconds\": ");
  o.number(w.end_seconds);
  o.layout(",\n      \"confidence\": ");
  o.number(w.confidence);
  o.layout(",\n      \"block_id\": ");
  o.text(block_id);
  o.layout("\n    }");
  return true;
}

// A top-level list of records: "[]" when empty, else one record per line
// group at the second level.
template <class Record, class Write>
bool write_records(Out& o, const std::vector<Record>& records, const Write& write) {
  if (!o.room(kListItemLayoutRoom)) return false;
  if (records.empty()) {
    o.layout("[]");
    return true;
  }
  o.layout("[\n    ");
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) {
      if (!o.room(kListItemLayoutRoom)) return false;
      o.layout(",\n    ");
    }
    if (!write(o, records[i])) return false;
  }
  if (!o.room(kListItemLayoutRoom)) return false;
  o.layout("\n  ]");
  return true;
}

// A word whose block is not in the log: the document stops there.
[[gnu::cold, gnu::noinline]] bool stray_word(Out& o, const VideoLogOutput& log, const WordRef& w) {
  std::string message = "video log word " + std::to_string(&w - log.words.data()) + " refers to block " +
                        std::to_string(w.block) + " of " + std::to_string(log.blocks.size());
  return o.stop({common::Code::kInvalidArgument, std::move(message)});
}

void write_document(Out& o, const VideoLogOutput& log) {
  if (!o.room(kListItemLayoutRoom)) return;
  o.layout("{\n  \"media\": ");
  if (!write_media(o, log.media) || !o.room(kListItemLayoutRoom)) return;
  o.layout(",\n  \"transcription_engine\": ");
  if (!write_engine(o, log.transcription_engine) || !o.room(kListItemLayoutRoom)) return;
  o.layout(",\n  \"blocks\": ");
  if (!write_records(o, log.blocks, write_block) || !o.room(kListItemLayoutRoom)) return;
  o.layout(",\n  \"words\": ");
  const auto word = [&](Out& out, const WordRef& w) {
    if (w.block >= log.blocks.size()) return stray_word(out, log, w);
    return write_word(out, w, log.blocks[w.block].id);
  };
  if (!write_records(o, log.words, word)) return;
  if (!log.warnings.empty()) {
    if (!o.room(list_room(log.warnings))) return;
    o.layout(",\n  \"warnings\": ");
    write_texts(o, log.warnings, "    ");
  }
  if (!o.room(kListItemLayoutRoom)) return;
  o.layout("\n}");
}

// Room for the largest record but a word, so that a record is never split and
// a long transcript never needs a bigger buffer half-way. The words are not
// looked at: a pass over 300,000 of them costs more than making their text,
// and only a word larger than a piece would need more room.
std::size_t capacity_for(const VideoLogOutput& log) {
  std::size_t most = std::max({kPiece, room_of(log.media), room_of(log.transcription_engine), list_room(log.warnings)});
  for (const auto& b : log.blocks) most = std::max(most, room_of(b));
  return most;
}

}  // namespace

common::Status write_video_log(const VideoLogOutput& log, const common::ByteSink& put) {
  std::optional<Out> out;
  try {
    out.emplace(put, capacity_for(log));
  } catch (const std::exception&) {
    return put("{}");  // the plug-in still gets a JSON file
  }
  try {
    write_document(*out, log);
  } catch (const std::exception&) {
    // Memory ran out for an escaped text or in `put`.
    if (!out->handed_on_any()) return put("{}");
    return common::fail(common::Code::kInternal, "out of memory");
  }
  return out->finish();
}

std::string serialize_video_log(const VideoLogOutput& log) {
  try {
    std::string out;
    // About 170 bytes per word and 700 per block: one allocation for most logs.
    out.reserve(1024 + log.words.size() * 176 + log.blocks.size() * 768);
    const auto written = write_video_log(log, [&](std::string_view piece) -> common::Status {
      out.append(piece);
      return {};
    });
    return written ? out : "{}";
  } catch (const std::exception&) {
    return "{}";
  }
}

}  // namespace tolvo::helper::speech
