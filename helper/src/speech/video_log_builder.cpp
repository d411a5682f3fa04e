#include "helper/src/speech/video_log_builder.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>

#include "common/text.h"
#include "helper/src/speech/smpte_timecode.h"
#include "helper/src/speech/video_log_settings.h"
#include "helper/src/speech/video_log_text.h"

namespace tolvo::helper::speech {

using records::VideoLogConfig;
using records::BoundaryMode;

namespace video_log {
namespace {

constexpr std::uint64_t kSnapWindowMs = 8000;
constexpr std::uint64_t kMinMaxBlockMs = 1000;

constexpr const char* kFadeToBlack = "video_fade_to_black";
constexpr const char* kSceneChange = "scene_change";
constexpr const char* kSpeakerChange = "speaker_change";
constexpr const char* kTopicShift = "topic_shift";
constexpr const char* kQuestionAnswer = "question_answer_pair_with_pause";
constexpr const char* kEndedWithQuestion = "sentence_ended_with_question";
constexpr const char* kPauseAfterSentence = "pause_after_complete_sentence";
constexpr const char* kForcedMaxDuration = "forced_max_duration";
constexpr const char* kEndOfInput = "end_of_input";

// The words of a long log fill one array of tens of megabytes, which in the
// helper's one job is memory the process has not used before. On first touch
// each 4 KiB page of it costs a fault, on virtual machines dearly (about 3 ms
// per MiB where this was measured, against about 0.1 ms per MiB in 2 MiB
// pages). So the kernel is asked to back the whole 2 MiB stretches of the
// array with huge pages where it can; pages already there stay as they are,
// and where the advice does not exist nothing changes.
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

template <class T>
void advise_huge_pages(const std::vector<T>& v) {
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
  const std::uintptr_t from = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t to = (begin + v.capacity() * sizeof(T)) & ~(kHugePage - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)v;
#endif
}

double ms_to_seconds(std::uint64_t ms) { return static_cast<double>(ms) / 1000.0; }

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : 0; }

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void sort_distinct(std::vector<std::uint64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Token starts (ms) of caption speaker marks and, when asked for, of tokens
// that begin a new sentence; each list ascending and distinct. One pass over
// the tokens for both, since a long transcript has hundreds of thousands.
struct TokenMarks {
  std::vector<std::uint64_t> speaker;
  std::vector<std::uint64_t> sentence_starts;
};

TokenMarks find_token_marks(const std::vector<Segment>& segments, bool with_sentence_starts) {
  TokenMarks out;
  const WordToken* prev_last = nullptr;
  for (const auto& seg : segments) {
    const auto& tokens = seg.tokens;
    for (const auto& t : tokens) {
      if (is_caption_speaker_token(t.text)) out.speaker.push_back(t.start_ms);
    }
    if (!with_sentence_starts) continue;
    if (prev_last != nullptr && ends_sentence(prev_last->text)) {
      for (const auto& t : tokens) {
        if (is_punctuation_token(t.text)) continue;
        if (looks_like_sentence_start(t.text)) out.sentence_starts.push_back(t.start_ms);
        break;
      }
    }
    for (std::size_t k = 1; k < tokens.size(); ++k) {
      if (is_punctuation_token(tokens[k].text)) continue;
      if (ends_sentence(tokens[k - 1].text) && looks_like_sentence_start(tokens[k].text)) {
        out.sentence_starts.push_back(tokens[k].start_ms);
      }
    }
    prev_last = tokens.empty() ? nullptr : &tokens.back();
  }
  sort_distinct(out.speaker);
  sort_distinct(out.sentence_starts);
  return out;
}

// The element of `sorted` nearest to h within h ± 8 s; the earlier of two
// equally near.
std::optional<std::uint64_t> nearest_within_window(const std::vector<std::uint64_t>& sorted, std::uint64_t h) {
  const std::uint64_t lo = sat_sub(h, kSnapWindowMs);
  const std::uint64_t hi = sat_add(h, kSnapWindowMs);
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), h);
  std::optional<std::uint64_t> before, after;
  if (it != sorted.begin() && *(it - 1) >= lo) before = *(it - 1);
  if (it != sorted.end() && *it <= hi) after = *it;
  if (before && after) return (h - *before <= *after - h) ? before : after;
  return before ? before : after;
}

// Each time moved to the nearest mark within the window, else to the nearest
// sentence start, else kept.
std::vector<double> snap_to(const std::vector<double>& times, const std::vector<std::uint64_t>& marks,
                            const std::vector<std::uint64_t>& starts) {
  std::vector<double> out;
  out.reserve(times.size());
  for (const double x : times) {
    const std::uint64_t h = seconds_to_ms(x);
    if (auto m = nearest_within_window(marks, h)) {
      out.push_back(ms_to_seconds(*m));
    } else if (auto s = nearest_within_window(starts, h)) {
      out.push_back(ms_to_seconds(*s));
    } else {
      out.push_back(x);
    }
  }
  return out;
}

// Self-introductions over all tokens in order: "I am Name", "I'm Name",
// "This is Name", "Here's Name".
void add_self_introductions(const std::vector<Segment>& segments, std::vector<std::uint64_t>& marks) {
  std::vector<const WordToken*> all;
  std::size_t total = 0;
  for (const auto& seg : segments) total += seg.tokens.size();
  all.reserve(total);
  for (const auto& seg : segments) {
    for (const auto& t : seg.tokens) all.push_back(&t);
  }
  const std::size_t n = all.size();
  auto text = [&](std::size_t i) { return trimmed(all[i]->text); };
  std::size_t i = 0;
  while (i < n) {
    const std::string_view t = text(i);
    std::size_t advance = 0;
    if (t == "I" && i + 2 < n && (text(i + 1) == "'m" || text(i + 1) == "am") && looks_like_proper_name(text(i + 2))) {
      advance = 3;
    } else if ((t == "I'm" || t == "I'm.") && i + 1 < n && looks_like_proper_name(text(i + 1))) {
      advance = 2;
    } else if (t == "This" && i + 2 < n && text(i + 1) == "is" && looks_like_proper_name(text(i + 2))) {
      advance = 3;
    } else if ((t == "Here's" || t == "Heres") && i + 1 < n && looks_like_proper_name(text(i + 1))) {
      advance = 2;
    }
    if (advance > 0) {
      marks.push_back(all[i]->start_ms);
      i += advance;
    } else {
      ++i;
    }
  }
}

// Starts (seconds) of segments whose keywords share at most a fifth with the
// segment before.
std::vector<double> topic_shifts(const std::vector<Segment>& segments) {
  std::vector<double> out;
  if (segments.size() < 2) return out;
  std::vector<std::set<std::string>> sets;
  sets.reserve(segments.size());
  for (const auto& seg : segments) sets.push_back(keyword_set(seg.text));
  for (std::size_t k = 0; k + 1 < segments.size(); ++k) {
    const auto& a = sets[k];
    const auto& b = sets[k + 1];
    if (a.empty() || b.empty()) continue;
    std::size_t common_count = 0;
    for (const auto& w : a) common_count += b.count(w);
    const std::size_t union_count = a.size() + b.size() - common_count;
    if (static_cast<double>(common_count) / static_cast<double>(union_count) <= 0.2) {
      out.push_back(ms_to_seconds(segments[k + 1].start_ms));
    }
  }
  return out;
}

// A segment, or a stretch of one cut at a hard boundary. Whole segments are
// borrowed; only cut pieces carry a text of their own.
struct Unit {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  const std::string* segment_text = nullptr;
  std::string own_text;
  std::span<const WordToken> tokens;

  [[nodiscard]] std::string_view text() const {
    return segment_text != nullptr ? std::string_view(*segment_text) : std::string_view(own_text);
  }
};

Unit whole(const Segment& seg) {
  Unit u;
  u.start_ms = seg.start_ms;
  u.end_ms = seg.end_ms;
  u.segment_text = &seg.text;
  u.tokens = seg.tokens;
  return u;
}

// Where a hard boundary at `t` cuts the segment's tokens: before the first
// token at or after t that is not bare punctuation, when a pause or a
// sentence end stands before it.
std::optional<std::size_t> cut_index(const std::vector<WordToken>& tokens, std::uint64_t t,
                                     std::uint64_t min_silence_ms) {
  std::size_t k = 0;
  while (k < tokens.size() && tokens[k].start_ms < t) ++k;
  while (k < tokens.size() && is_punctuation_token(tokens[k].text)) ++k;
  if (k >= tokens.size() || k == 0) return std::nullopt;
  const std::uint64_t gap = sat_sub(tokens[k].start_ms, tokens[k - 1].end_ms);
  if (gap >= min_silence_ms || (ends_sentence(tokens[k - 1].text) && looks_like_sentence_start(tokens[k].text))) {
    return k;
  }
  return std::nullopt;
}

std::vector<Unit> make_units(const std::vector<Segment>& segments, const std::vector<std::uint64_t>& split_points,
                             std::uint64_t min_silence_ms) {
  std::vector<Unit> units;
  // A split point adds at most one unit, to the segment it lies in; one
  // inside two overlapping segments may add more, left to growth.
  units.reserve(segments.size() + split_points.size());
  for (const auto& seg : segments) {
    if (split_points.empty() || seg.tokens.empty()) {
      units.push_back(whole(seg));
      continue;
    }
    std::vector<std::size_t> cuts;
    for (auto it = std::upper_bound(split_points.begin(), split_points.end(), seg.start_ms);
         it != split_points.end() && *it < seg.end_ms; ++it) {
      if (auto k = cut_index(seg.tokens, *it, min_silence_ms)) cuts.push_back(*k);
    }
    if (cuts.empty()) {
      units.push_back(whole(seg));
      continue;
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    cuts.push_back(seg.tokens.size());
    std::size_t from = 0;
    for (std::size_t c = 0; c < cuts.size(); ++c) {
      const std::size_t to = cuts[c];
      Unit u;
      u.tokens = std::span<const WordToken>(seg.tokens).subspan(from, to - from);
      for (const auto& t : u.tokens) {
        if (!u.own_text.empty()) u.own_text.push_back(' ');
        u.own_text.append(t.text);
      }
      u.start_ms = from == 0 ? seg.start_ms : u.tokens.front().start_ms;
      u.end_ms = c + 1 == cuts.size() ? seg.end_ms : u.tokens.back().end_ms;
      units.push_back(std::move(u));
      from = to;
    }
  }
  return units;
}

struct Candidate {
  std::uint64_t ms;
  const char* reason;
};

class Candidates {
 public:
  void add(const std::vector<double>& seconds, const char* reason) {
    for (const double s : seconds) list_.push_back({seconds_to_ms(s), reason});
  }
  // Same times keep the order they were added in: a fade beats a scene change.
  void finish() {
    std::stable_sort(list_.begin(), list_.end(), [](const Candidate& a, const Candidate& b) { return a.ms < b.ms; });
  }
  // Only the first candidate at or after `a` is ever looked at for a gap.
  [[nodiscard]] const Candidate* in_gap(std::uint64_t a, std::uint64_t b) const {
    const auto it =
        std::lower_bound(list_.begin(), list_.end(), a, [](const Candidate& c, std::uint64_t v) { return c.ms < v; });
    return (it != list_.end() && it->ms <= b) ? &*it : nullptr;
  }

 private:
  std::vector<Candidate> list_;
};

struct Thresholds {
  std::uint64_t pause_ms;
  std::uint64_t min_block_ms;
  std::uint64_t max_block_ms;
  std::uint64_t min_silence_ms;
};

struct Group {
  std::string text;
  std::vector<std::span<const WordToken>> tokens;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  const char* reason = kEndOfInput;
  std::optional<std::string> question;
  std::optional<std::string> answer;
};

void append_unit(std::string& text, const Unit& u) {
  text.push_back(' ');
  text.append(trimmed(u.text()));
}

// A question, a pause, then its answer and whatever continues it.
std::optional<Group> question_answer_group(const std::vector<Unit>& units, std::size_t i, const Candidates& cands,
                                           const Thresholds& th, std::size_t& next) {
  const std::size_t n = units.size();
  if (!ends_with_question(units[i].text()) || i + 1 >= n) return std::nullopt;
  const Unit& q = units[i];
  const Unit& a = units[i + 1];
  const std::uint64_t gap = sat_sub(a.start_ms, q.end_ms);
  if (cands.in_gap(q.end_ms, a.start_ms) != nullptr) return std::nullopt;
  if (gap < th.pause_ms || ends_with_question(a.text())) return std::nullopt;

  Group g;
  std::string answer(trimmed(a.text()));
  g.tokens = {q.tokens, a.tokens};
  g.start_ms = q.start_ms;
  g.end_ms = a.end_ms;
  std::size_t last = i + 1;
  std::size_t j = i + 2;
  for (; j < n; ++j) {
    const Unit& u = units[j];
    const std::uint64_t go = sat_sub(u.start_ms, g.end_ms);
    if (go >= th.pause_ms) break;
    if (ends_with_question(units[last].text())) break;
    if (sat_sub(u.end_ms, g.start_ms) > th.max_block_ms) break;
    if (cands.in_gap(g.end_ms, u.start_ms) != nullptr && (go >= th.min_silence_ms || ends_sentence(answer))) break;
    append_unit(answer, u);
    g.tokens.push_back(u.tokens);
    g.end_ms = u.end_ms;
    last = j;
  }
  g.question = std::string(trimmed(q.text()));
  g.text = *g.question + " " + answer;
  g.answer = std::move(answer);
  g.reason = kQuestionAnswer;
  next = j;
  return g;
}

Group dialogue_group(const std::vector<Unit>& units, std::size_t i, const Candidates& cands, const Thresholds& th,
                     std::size_t& next) {
  const std::size_t n = units.size();
  Group g;
  g.text = trimmed(units[i].text());
  g.tokens = {units[i].tokens};
  g.start_ms = units[i].start_ms;
  g.end_ms = units[i].end_ms;
  next = n;
  for (std::size_t j = i + 1; j < n; ++j) {
    const Unit& u = units[j];
    const std::uint64_t gap = sat_sub(u.start_ms, g.end_ms);
    const std::uint64_t span = sat_sub(g.end_ms, g.start_ms);
    if (const Candidate* c = cands.in_gap(g.end_ms, u.start_ms);
        c != nullptr && (gap >= th.min_silence_ms || ends_sentence(g.text))) {
      g.reason = c->reason;
      next = j;
      return g;
    }
    if (sat_add(span, sat_sub(u.end_ms, u.start_ms)) > th.max_block_ms) {
      g.reason = kForcedMaxDuration;
      next = j;
      return g;
    }
    if (span >= th.min_block_ms && gap >= th.pause_ms) {
      g.reason = kPauseAfterSentence;
      next = j;
      return g;
    }
    append_unit(g.text, u);
    g.tokens.push_back(u.tokens);
    g.end_ms = u.end_ms;
    if (ends_with_question(u.text())) {
      g.reason = kEndedWithQuestion;
      next = j + 1;
      return g;
    }
  }
  g.reason = kEndOfInput;
  return g;
}

// e raised to the mean of ln(p) (p itself where p is not above 0), at most 1.
std::optional<double> confidence_of(const Group& g) {
  double sum = 0;
  std::size_t count = 0;
  for (const auto& run : g.tokens) {
    for (const auto& t : run) {
      sum += t.p > 0 ? std::log(t.p) : t.p;
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  return std::fmin(std::exp(sum / static_cast<double>(count)), 1.0);
}

std::string block_id(std::size_t number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "block_%04zu", number);
  return buf;
}

}  // namespace

std::uint64_t seconds_to_ms(double seconds) noexcept {
  const double ms = seconds * 1000.0;
  if (!(ms > 0)) return 0;
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

std::vector<std::uint64_t> detect_caption_speaker_marks(const std::vector<Segment>& segments) {
  return find_token_marks(segments, false).speaker;
}

std::vector<double> snap_boundaries_to_sentence_ends(const std::vector<double>& times,
                                                     const std::vector<Segment>& segments) {
  if (times.empty()) return {};
  const TokenMarks marks = find_token_marks(segments, true);
  return snap_to(times, marks.speaker, marks.sentence_starts);
}

VideoLogOutput build(const ParsedWhisper& transcript, std::string_view model_name, std::string_view source_name,
                     const VideoLogConfig& settings, const VisualSignals& signals) {
  const EffectiveConfig eff = effective(settings, source_name);
  const double fps = eff.frame_rate;
  const double offset = timecode_offset_seconds(eff.timecode_start, fps);
  const auto& segments = transcript.segments;
  const double duration = segments.empty() ? 0.0 : ms_to_seconds(segments.back().end_ms);

  // The marks and sentence starts are found once for both lists.
  TokenMarks marks = find_token_marks(segments, !signals.black_starts.empty() || !signals.scene_changes.empty());
  std::vector<std::uint64_t>& speaker_ms = marks.speaker;
  const std::vector<double> black = snap_to(signals.black_starts, speaker_ms, marks.sentence_starts);
  const std::vector<double> scenes = snap_to(signals.scene_changes, speaker_ms, marks.sentence_starts);

  if (eff.boundary_mode == BoundaryMode::kSpeakerChange) {
    add_self_introductions(segments, speaker_ms);
    sort_distinct(speaker_ms);
  }
  const std::vector<double> speaker = [&] {
    std::vector<double> seconds;
    seconds.reserve(speaker_ms.size());
    for (const auto ms : speaker_ms) seconds.push_back(ms_to_seconds(ms));
    return seconds;
  }();
  const std::vector<double> topics =
      eff.boundary_mode == BoundaryMode::kTopicShift ? topic_shifts(segments) : std::vector<double>{};

  // Hard boundaries travel in seconds and come back truncated to whole
  // milliseconds, so a mark at 1001 ms splits at 1000 ms.
  std::vector<std::uint64_t> split_points;
  for (const auto* list : {&black, &scenes, &speaker, &topics}) {
    for (const double s : *list) split_points.push_back(seconds_to_ms(s));
  }
  sort_distinct(split_points);

  Thresholds th{};
  th.min_silence_ms = seconds_to_ms(eff.visual_boundary_min_silence_seconds);
  th.pause_ms = seconds_to_ms(eff.pause_threshold_seconds);
  th.min_block_ms = seconds_to_ms(eff.min_block_seconds);
  th.max_block_ms = std::max(seconds_to_ms(eff.max_block_seconds), kMinMaxBlockMs);

  const std::vector<Unit> units = make_units(segments, split_points, th.min_silence_ms);

  Candidates cands;
  cands.add(black, kFadeToBlack);
  cands.add(scenes, kSceneChange);
  cands.add(speaker, kSpeakerChange);
  cands.add(topics, kTopicShift);
  cands.finish();

  VideoLogOutput out;
  out.media.source = eff.source;
  out.media.duration_seconds = duration;
  out.media.timecode_start = eff.timecode_start;
  out.media.frame_rate = fps;
  out.transcription_engine.model = std::string(model_name);
  out.transcription_engine.language = transcript.language;

  std::size_t total_tokens = 0;
  for (const auto& seg : segments) total_tokens += seg.tokens.size();
  out.words.reserve(total_tokens);
  advise_huge_pages(out.words);
  // A block takes at least one unit. Room never written to is only address
  // space, and growing would copy every block made so far.
  out.blocks.reserve(units.size());

  KeywordCounter keywords;
  std::size_t i = 0;
  while (i < units.size()) {
    std::size_t next = i + 1;
    std::optional<Group> qa = question_answer_group(units, i, cands, th, next);
    Group g = qa ? std::move(*qa) : dialogue_group(units, i, cands, th, next);
    i = next;

    Block b;
    b.id = block_id(out.blocks.size() + 1);
    b.start_seconds = ms_to_seconds(g.start_ms) + offset;
    b.end_seconds = ms_to_seconds(g.end_ms) + offset;
    b.start_tc = seconds_to_smpte(b.start_seconds, fps);
    b.end_tc = seconds_to_smpte(b.end_seconds, fps);
    // The group's text is its own and is not needed again: it becomes the
    // transcript without a copy.
    if (trimmed(g.text).size() != g.text.size()) g.text = std::string(trimmed(g.text));
    b.transcript = std::move(g.text);
    strip_caption_markers_in_place(b.transcript);
    b.summary = block_summary(b.transcript);
    b.keywords = keywords.block_keywords(b.transcript);
    b.confidence = confidence_of(g);
    if (g.question) {
      b.type = "qa_block";
      b.question = strip_caption_markers(*g.question);
      b.answer = strip_caption_markers(*g.answer);
    } else {
      b.type = "dialogue_block";
    }
    b.boundary_reason = g.reason;
    const std::size_t block = out.blocks.size();  // where b is about to go
    for (const auto& run : g.tokens) {
      for (const auto& t : run) {
        // Made in place: 300,000 words are not made twice.
        out.words.emplace_back(t.text, ms_to_seconds(t.start_ms) + offset, ms_to_seconds(t.end_ms) + offset, t.p,
                               block);
      }
    }
    out.blocks.push_back(std::move(b));
  }
  return out;
}

}  // namespace video_log

std::string video_log_json(const ParsedWhisper& transcript, std::string_view model_name, std::string_view source_name,
                           const VideoLogConfig& settings, const VisualSignals& signals) {
  return serialize_video_log(video_log::build(transcript, model_name, source_name, settings, signals));
}

}  // namespace tolvo::helper::speech
