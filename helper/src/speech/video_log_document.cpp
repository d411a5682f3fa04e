#include "helper/src/speech/video_log_document.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <exception>

#include "common/json.h"

namespace tolvo::helper::speech {
namespace {

// A number as the helper's JSON library writes it: the shortest digits that
// read back exactly, in plain form from 1e-4 up to 1e15 with ".0" on whole
// values ("3600.0", "0.0001"), otherwise as "1.5e+16" / "1e-05"; null when
// not finite.
void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  const std::size_t e_at = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  const int k = static_cast<int>(digits.size());
  int exponent = 0;
  const char* exp_from = text.data() + e_at + 1;
  if (*exp_from == '+') ++exp_from;  // from_chars takes a minus sign only
  std::from_chars(exp_from, text.data() + text.size(), exponent);
  const int n = exponent + 1;  // digits before the decimal point
  if (k <= n && n <= 15) {
    out.append(digits).append(static_cast<std::size_t>(n - k), '0').append(".0");
  } else if (0 < n && n <= 15) {
    out.append(digits, 0, static_cast<std::size_t>(n)).append(".").append(digits, static_cast<std::size_t>(n));
  } else if (-4 < n && n <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-n), '0').append(digits);
  } else {
    out.push_back(digits[0]);
    if (k > 1) out.append(".").append(digits, 1);
    const int exp = n - 1;
    char buf[16];
    std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out.append(buf);
  }
}

// Writes the document with the layout of a two-space indented JSON dump.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Opens "{" or "[" as a member value (or the top level when key is empty).
  void open(std::string_view key, char bracket) {
    begin_member(key);
    out_.push_back(bracket);
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    if (!first_) {
      out_.push_back('\n');
      indent();
    }
    out_.push_back(bracket);
    first_ = false;
  }

  void member(std::string_view key, const std::string& text) {
    begin_member(key);
    common::append_json_string(out_, text);
  }
  void member(std::string_view key, double number) {
    begin_member(key);
    append_number(out_, number);
  }
  void member(std::string_view key, const std::optional<std::string>& text) {
    if (text) return member(key, *text);
    begin_member(key);
    out_.append("null");
  }
  void member(std::string_view key, const std::optional<double>& number) {
    if (number) return member(key, *number);
    begin_member(key);
    out_.append("null");
  }
  void strings(std::string_view key, const std::vector<std::string>& list) {
    open(key, '[');
    for (const auto& s : list) {
      begin_member({});
      common::append_json_string(out_, s);
    }
    close(']');
  }

 private:
  void begin_member(std::string_view key) {
    if (depth_ > 0) {
      if (!first_) out_.push_back(',');
      out_.push_back('\n');
      indent();
    }
    first_ = false;
    if (!key.empty()) {
      out_.push_back('"');
      out_.append(key);  // our own member names: nothing to escape
      out_.append("\": ");
    }
  }
  void indent() { out_.append(2 * depth_, ' '); }

  std::string& out_;
  std::size_t depth_ = 0;
  bool first_ = true;
};

void write_media(Writer& w, const Media& m) {
  w.open("media", '{');
  w.member("source", m.source);
  w.member("duration_seconds", m.duration_seconds);
  w.member("timecode_start", m.timecode_start);
  w.member("frame_rate", m.frame_rate);
  w.close('}');
}

void write_engine(Writer& w, const Engine& e) {
  w.open("transcription_engine", '{');
  w.member("name", e.name);
  w.member("model", e.model);
  w.member("language", e.language);
  w.close('}');
}

void write_block(Writer& w, const Block& b) {
  w.open({}, '{');
  w.member("id", b.id);
  w.member("start_seconds", b.start_seconds);
  w.member("end_seconds", b.end_seconds);
  w.member("start_tc", b.start_tc);
  w.member("end_tc", b.end_tc);
  w.member("type", b.type);
  w.member("speaker", b.speaker);
  w.member("question", b.question);
  w.member("answer", b.answer);
  w.member("transcript", b.transcript);
  w.member("summary", b.summary);
  w.strings("keywords", b.keywords);
  w.member("confidence", b.confidence);
  w.member("boundary_reason", b.boundary_reason);
  w.close('}');
}

void write_word(Writer& w, const WordRef& word) {
  w.open({}, '{');
  w.member("word", word.word);
  w.member("start_seconds", word.start_seconds);
  w.member("end_seconds", word.end_seconds);
  w.member("confidence", word.confidence);
  w.member("block_id", word.block_id);
  w.close('}');
}

}  // namespace

std::string serialize_video_log(const VideoLogOutput& log) {
  try {
    std::string out;
    // About 170 bytes per word and 700 per block: one allocation for most logs.
    out.reserve(1024 + log.words.size() * 176 + log.blocks.size() * 768);
    Writer w(out);
    w.open({}, '{');
    write_media(w, log.media);
    write_engine(w, log.transcription_engine);
    w.open("blocks", '[');
    for (const auto& b : log.blocks) write_block(w, b);
    w.close(']');
    w.open("words", '[');
    for (const auto& word : log.words) write_word(w, word);
    w.close(']');
    if (!log.warnings.empty()) w.strings("warnings", log.warnings);
    w.close('}');
    return out;
  } catch (const std::exception&) {
    // Only memory can run out here; the plug-in still gets a JSON file.
    return "{}";
  }
}

}  // namespace tolvo::helper::speech
