// Two measurements of the video log, each in interleaved rounds with the
// median, lowest and highest of each side:
//
// 1. The log as the transcription makes it, on a synthetic 3-hour transcript
//    (30,000 segments, 300,000 word tokens, fades and scene changes from the
//    picture) and on its first half and quarter, sizes interleaved in every
//    round: video_log::build, then the document written into its file the way
//    the job writes every output (write_file_atomic with the document's
//    pieces: a sibling temporary file, flushed to disk, renamed into place).
//    Build + write must take under 100 ms for three hours; the build and the
//    document's text (made into no file, to tell the writer's share from the
//    disk's) must grow linearly (2 +- 0.3 per doubling). The flush to disk
//    and the rename are shown apart: with --dir on a tmpfs (/dev/shm) the
//    disk drops out of the figure. The warm-up's 3-hour log, the first made
//    on memory the process has not used before (as the job's one log is),
//    is shown for information; the rounds after it reuse freed memory.
// 2. The visual pre-pass over a 10-minute 720p clip as a process of its own
//    (this program with --prepass, which runs detect_visual_signals) beside
//    ffmpeg running the same filters alone, both started from here the same
//    way, alternating which goes first: the median of the per-round overheads
//    under 2 %.
//
//   bench_video_log [--rounds N] [--prepass-rounds N] [--minutes M] [--skip-prepass]
//                   [--dir DIR]
//   bench_video_log --prepass CLIP      (one pre-pass; prints what it found)
//
// The document goes to a private folder under DIR (default: the system's
// temporary folder), removed at the end. Exits 1 when a target is missed.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/bench_support.h"
#include "common/atomic_file.h"
#include "common/child_process.h"
#include "common/private_temp_dir.h"
#include "common/text.h"
#include "helper/src/speech/video_log_builder.h"
#include "helper/src/speech/visual_signals.h"
#include "platform/system/system.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvo;
using namespace tolvo::helper::speech;
using Clock = std::chrono::steady_clock;
using helper::records::VideoLogConfig;

using bench::Series;
using bench::Spread;
using bench::spread_text;

// A deterministic stream of small numbers.
class Lcg {
 public:
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }

 private:
  std::uint64_t state_ = 0x5eed;
};

const char* const kVocabulary[] = {
    "camera",   "lighting", "setup",  "interview", "morning", "studio",  "budget",   "schedule", "actor",
    "scene",    "take",     "sound",  "microphone", "editing", "colour", "festival", "producer", "director",
    "location", "weather",  "script", "rehearsal", "costume", "makeup",  "crew",     "lunch",    "story",
    "the",      "and",      "we",     "it",         "was",     "really", "good",     "then",     "so"};

// 30,000 segments over about 3 hours at full size, ten tokens each; some end in
// questions, some follow a pause, and now and then a ">>" opens a segment.
helper::speech::ParsedWhisper synthetic_transcript(std::size_t segments) {
  Lcg rng;
  ParsedWhisper t;
  t.language = "en";
  t.segments.reserve(segments);
  std::uint64_t clock = 0;
  for (std::size_t s = 0; s < segments; ++s) {
    Segment seg;
    clock += rng.below(20) == 0 ? 1300 : 10;  // a pause now and then
    seg.start_ms = clock;
    const bool speaker = rng.below(40) == 0;
    const bool question = rng.below(8) == 0;
    for (int w = 0; w < 10; ++w) {
      std::string text = (speaker && w == 0) ? ">>" : kVocabulary[rng.below(std::size(kVocabulary))];
      if (w == 1 && !speaker) text[0] = static_cast<char>(text[0] - 'a' + 'A');
      if (w == 9) text += question ? "?" : ".";
      seg.tokens.push_back({text, clock, clock + 26, 0.5 + rng.below(50) / 100.0});
      clock += 28;
    }
    seg.end_ms = clock;
    for (const auto& tok : seg.tokens) seg.text += (seg.text.empty() ? "" : " ") + tok.text;
    t.segments.push_back(std::move(seg));
  }
  return t;
}

// A fade every 5 minutes and a cut every 10 s, inside the transcript's span.
VisualSignals synthetic_signals(double seconds) {
  VisualSignals v;
  for (double t = 150; t < seconds; t += 300) v.black_starts.push_back(t);
  for (double t = 7.3; t < seconds; t += 10) v.scene_changes.push_back(t);
  return v;
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Size {
  const char* name;
  ParsedWhisper transcript;
  VisualSignals signals;
  Series build_ms, build_cpu_ms, write_ms, flush_ms, total_ms, text_ms;
  std::size_t blocks = 0, words = 0, bytes = 0;
};

// What a round of one size measured, or nothing when the write failed.
struct Measured {
  double build = 0, build_cpu = 0, write = 0, flush = 0, text = 0;
  std::size_t blocks = 0, words = 0, bytes = 0;
};

std::optional<Measured> measure(const Size& s, const fs::path& target) {
  const VideoLogConfig settings;
  Measured m;
  const double cpu_start = thread_cpu_ms();
  auto start = Clock::now();
  const VideoLogOutput log = video_log::build(s.transcript, "base", "clip.mov", settings, s.signals);
  m.build = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  m.build_cpu = thread_cpu_ms() - cpu_start;
  // As the transcription writes its outputs: the same call, the same options.
  start = Clock::now();
  Clock::time_point made = start;
  const auto written = common::write_file_atomic(target,
                                                 [&](const common::ByteSink& put) {
                                                   auto done = write_video_log(log, [&](std::string_view piece) {
                                                     m.bytes += piece.size();
                                                     return put(piece);
                                                   });
                                                   made = Clock::now();
                                                   return done;
                                                 },
                                                 {.create_parents = false, .mode = 0666});
  const auto end = Clock::now();
  m.write = std::chrono::duration<double, std::milli>(end - start).count();
  m.flush = std::chrono::duration<double, std::milli>(end - made).count();
  if (!written) {
    std::fprintf(stderr, "writing the %s log failed: %s\n", s.name, written.error().message.c_str());
    return std::nullopt;
  }
  start = Clock::now();
  std::size_t text_bytes = 0;
  (void)write_video_log(log, [&](std::string_view piece) -> common::Status {
    text_bytes += piece.size();
    return {};
  });
  m.text = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  m.blocks = log.blocks.size();
  m.words = log.words.size();
  if (text_bytes != m.bytes) return std::nullopt;
  return m;
}

bool bench_builder(int rounds, const fs::path& dir) {
  constexpr std::size_t kFull = 30000;
  std::vector<Size> sizes;
  for (const auto& [name, n] : {std::pair{"3 h", kFull}, {"1.5 h", kFull / 2}, {"45 min", kFull / 4}}) {
    Size s{name, synthetic_transcript(n), {}, {}, {}, {}, {}, {}, {}};
    s.signals = synthetic_signals(static_cast<double>(s.transcript.segments.back().end_ms) / 1000.0);
    sizes.push_back(std::move(s));
  }
  std::size_t tokens = 0;
  for (const auto& seg : sizes[0].transcript.segments) tokens += seg.tokens.size();
  std::printf("video log: %zu segments, %zu tokens, %zu fades, %zu cuts at full size; %d rounds; documents in %s\n",
              sizes[0].transcript.segments.size(), tokens, sizes[0].signals.black_starts.size(),
              sizes[0].signals.scene_changes.size(), rounds, dir.string().c_str());

  const fs::path target = dir / "video_log.json";
  // The warm-up's first log is the 3-hour one, made on memory this process
  // has not used before, as the job's one log is; the rounds after it reuse
  // memory freed by the round before.
  std::optional<Measured> first;
  for (int r = -1; r < rounds && !bench::stop_requested(); ++r) {  // round -1 warms up
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      // Rotating the order spreads any drift of the machine over all sizes.
      Size& s = sizes[(k + static_cast<std::size_t>(r + 1)) % sizes.size()];
      const auto m = measure(s, target);
      if (r < 0) {
        if (k == 0) first = m;
        continue;
      }
      s.build_ms.add(m ? std::optional(m->build) : std::nullopt);
      s.build_cpu_ms.add(m ? std::optional(m->build_cpu) : std::nullopt);
      s.write_ms.add(m ? std::optional(m->write) : std::nullopt);
      s.flush_ms.add(m ? std::optional(m->flush) : std::nullopt);
      s.total_ms.add(m ? std::optional(m->build + m->write) : std::nullopt);
      s.text_ms.add(m ? std::optional(m->text) : std::nullopt);
      if (m) {
        s.blocks = m->blocks;
        s.words = m->words;
        s.bytes = m->bytes;
      }
    }
  }
  std::error_code ec;
  fs::remove(target, ec);

  std::printf("milliseconds, median (lowest-highest) of the rounds\n");
  std::printf("%-7s %6s %7s %6s  %-22s %-22s %-22s %-22s %-22s %-22s\n", "size", "blocks", "words", "MB", "build",
              "build cpu", "write into its file", "of which flush+rename", "build + write", "the text alone");
  for (const auto& s : sizes) {
    std::printf("%-7s %6zu %7zu %6.1f  %-22s %-22s %-22s %-22s %-22s %-22s%s\n", s.name, s.blocks, s.words,
                static_cast<double>(s.bytes) / 1e6, spread_text(s.build_ms.spread(), 2).c_str(),
                spread_text(s.build_cpu_ms.spread(), 2).c_str(), spread_text(s.write_ms.spread(), 2).c_str(),
                spread_text(s.flush_ms.spread(), 2).c_str(), spread_text(s.total_ms.spread(), 2).c_str(),
                spread_text(s.text_ms.spread(), 2).c_str(), bench::failures_text(s.total_ms).c_str());
  }
  // Growth per doubling: the median of the per-round ratios of the sizes.
  // The build and the text are our code's own work and must be linear; the
  // file adds the disk's flush, whose fixed part makes it grow more slowly.
  auto growth = [&](Series Size::*figure, const char* what, bool judged) {
    const Spread a = bench::ratio_spread(sizes[1].*figure, sizes[2].*figure);
    const Spread b = bench::ratio_spread(sizes[0].*figure, sizes[1].*figure);
    const bool linear =
        a.count > 0 && b.count > 0 && std::abs(a.median - 2.0) <= 0.3 && std::abs(b.median - 2.0) <= 0.3;
    std::printf("growth per doubling of %s: 45 min -> 1.5 h %s, 1.5 h -> 3 h %s%s\n", what, spread_text(a, 2).c_str(),
                spread_text(b, 2).c_str(),
                judged ? (linear ? " (target 2 +- 0.3): ok" : " (target 2 +- 0.3): MISSED") : " (for information)");
    return linear || !judged;
  };
  const bool build_linear = growth(&Size::build_ms, "build", true);
  const bool total_linear = growth(&Size::text_ms, "the text alone", true);
  (void)growth(&Size::total_ms, "build + write", false);
  const Spread full = sizes[0].total_ms.spread();
  const bool fast = full.count > 0 && full.median < 100;
  std::printf("3-hour log, build + write: %s ms (target under 100 ms): %s\n", spread_text(full, 2).c_str(),
              fast ? "ok" : "MISSED");
  if (first) {
    std::printf(
        "for information, the warm-up's 3-hour log on memory new to the process (one run, as in the job): "
        "build %.2f ms, build + write %.2f ms\n",
        first->build, first->build + first->write);
  }

  VideoLogConfig topic;
  topic.boundaryMode = helper::records::BoundaryMode::kTopicShift;
  Series topic_ms;
  for (int r = 0; r < 5 && !bench::stop_requested(); ++r) {
    const auto start = Clock::now();
    (void)video_log::build(sizes[0].transcript, "base", "clip.mov", topic, sizes[0].signals);
    topic_ms.add(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("for information, building the 3-hour log in mode topic_shift: %s ms\n\n",
              spread_text(topic_ms.spread(), 2).c_str());
  return build_linear && total_linear && fast;
}

struct Timing {
  double wall = 0;
  double cpu = 0;       // user + system of the process and everything it reaped
  double self_cpu = 0;  // the pre-pass process's own, without ffmpeg (when it says)
};

double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

double children_cpu() {
  rusage kids{};
  getrusage(RUSAGE_CHILDREN, &kids);
  return seconds_of(kids.ru_utime) + seconds_of(kids.ru_stime);
}

// One run of a program: its times, or nothing when it failed (reported).
std::optional<Timing> timed_run(const std::vector<std::string>& argv) {
  common::ProcessSpec spec;
  spec.argv = argv;
  const double cpu_before = children_cpu();
  const auto start = Clock::now();
  auto run = common::run_and_capture(spec, {.timeout = std::chrono::minutes(30)});
  Timing t{std::chrono::duration<double>(Clock::now() - start).count(), children_cpu() - cpu_before, 0};
  if (!run || !run->status.success()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), run ? run->err.c_str() : run.error().message.c_str());
    return std::nullopt;
  }
  const auto at = run->out.find("self_cpu_s=");
  if (at != std::string::npos) {
    const std::string_view rest = std::string_view(run->out).substr(at + 11);
    t.self_cpu = common::parse_float(common::trim_ascii(rest.substr(0, rest.find('\n')))).value_or(0.0);
  }
  return t;
}

bool bench_prepass(const std::string& self, int rounds, int minutes, const fs::path& dir) {
  const fs::path clip = dir / "clip.mp4";
  const std::string seconds = std::to_string(minutes * 60);
  std::printf("pre-pass: making a %d-minute 1280x720 clip (2 s of black every minute)...\n", minutes);
  if (!timed_run({"ffmpeg",
                  "-v",
                  "error",
                  "-nostdin",
                  "-y",
                  "-f",
                  "lavfi",
                  "-i",
                  "testsrc2=size=1280x720:rate=30:duration=" + seconds,
                  "-vf",
                  "drawbox=c=black:t=fill:enable='lt(mod(t,60),2)'",
                  "-c:v",
                  "libx264",
                  "-preset",
                  "ultrafast",
                  "-threads",
                  "4",
                  "-pix_fmt",
                  "yuv420p",
                  clip.string()})) {
    return false;
  }

  const VideoLogConfig defaults;
  const std::string chain = visual_filter_chain(effective(defaults, "clip.mp4"));
  const std::vector<std::string> peer = visual_prepass_argv("ffmpeg", clip.string(), chain);
  const std::vector<std::string> ours = {self, "--prepass", clip.string()};
  std::printf("peer: ffmpeg -vf \"%s\" alone; ours: the pre-pass in its own process; %d rounds\n", chain.c_str(),
              rounds);
  (void)timed_run(peer);  // warm the page cache
  Series peer_s, ours_s, peer_cpu, ours_cpu, own_cpu;
  std::printf("%-6s %10s %12s %12s %14s\n", "round", "ffmpeg s", "pre-pass s", "ffmpeg cpu s", "pre-pass cpu s");
  for (int r = 0; r < rounds && !bench::stop_requested(); ++r) {
    std::optional<Timing> a, b;
    if (r % 2 == 0) {
      a = timed_run(peer);
      b = timed_run(ours);
    } else {
      b = timed_run(ours);
      a = timed_run(peer);
    }
    peer_s.add(a ? std::optional(a->wall) : std::nullopt);
    ours_s.add(b ? std::optional(b->wall) : std::nullopt);
    peer_cpu.add(a ? std::optional(a->cpu) : std::nullopt);
    ours_cpu.add(b ? std::optional(b->cpu) : std::nullopt);
    own_cpu.add(a && b ? std::optional(b->self_cpu / a->cpu * 100.0) : std::nullopt);
    std::printf("%-6d %10s %12s %12s %14s\n", r + 1, bench::seconds_text(peer_s.last()).c_str(),
                bench::seconds_text(ours_s.last()).c_str(), bench::seconds_text(peer_cpu.last()).c_str(),
                bench::seconds_text(ours_cpu.last()).c_str());
  }
  std::printf("wall seconds: ffmpeg alone %s%s; pre-pass %s%s\n", spread_text(peer_s.spread()).c_str(),
              bench::failures_text(peer_s).c_str(), spread_text(ours_s.spread()).c_str(),
              bench::failures_text(ours_s).c_str());
  std::printf("cpu seconds:  ffmpeg alone %s; pre-pass %s\n", spread_text(peer_cpu.spread()).c_str(),
              spread_text(ours_cpu.spread()).c_str());
  std::printf("the pre-pass's own CPU (readers and parsing, without ffmpeg), %% of ffmpeg's CPU: %s\n",
              spread_text(own_cpu.spread(), 4).c_str());
  // The overhead as the median of the per-round ratios pre-pass / ffmpeg.
  const Spread wall = bench::ratio_spread(ours_s, peer_s), cpu = bench::ratio_spread(ours_cpu, peer_cpu);
  const double overhead = (wall.median - 1.0) * 100.0;
  const bool ok = wall.count > 0 && overhead <= 2.0 && ours_s.failed() == 0;
  std::printf("per-round ratio pre-pass / ffmpeg: wall %s, cpu %s; wall overhead %+.2f%% (limit 2%%): %s\n",
              spread_text(wall, 4).c_str(), spread_text(cpu, 4).c_str(), overhead, ok ? "ok" : "MISSED");
  return ok;
}

int prepass_once(const std::string& clip) {
  helper::records::TranscribeArgs args;
  args.job_id = "bench";
  args.input = helper::records::TranscribeInputPath{clip};
  args.ffmpeg_path = "ffmpeg";
  const VisualSignals s = detect_visual_signals(args, {}, "clip.mp4", [] {});
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  std::printf("%zu black starts, %zu scene changes, self_cpu_s=%.6f\n", s.black_starts.size(), s.scene_changes.size(),
              seconds_of(self.ru_utime) + seconds_of(self.ru_stime));
  return s.black_starts.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 3 && std::strcmp(argv[1], "--prepass") == 0) return prepass_once(argv[2]);
  int rounds = 21, prepass_rounds = 5, minutes = 10;
  bool skip_prepass = false;
  fs::path parent = platform::system::temp_dir();
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    // An unreadable number counts as 0.
    auto number = [&] {
      return static_cast<int>(std::min<std::uint64_t>(common::parse_u64_decimal(argv[++i]).value_or(0),
                                                      std::numeric_limits<int>::max()));
    };
    if (std::strcmp(argv[i], "--rounds") == 0 && has_value) rounds = number();
    else if (std::strcmp(argv[i], "--prepass-rounds") == 0 && has_value) prepass_rounds = number();
    else if (std::strcmp(argv[i], "--minutes") == 0 && has_value) minutes = number();
    else if (std::strcmp(argv[i], "--dir") == 0 && has_value)
      parent = argv[++i];
    else if (std::strcmp(argv[i], "--skip-prepass") == 0) skip_prepass = true;
    else {
      std::fprintf(stderr,
                   "usage: bench_video_log [--rounds N] [--prepass-rounds N] [--minutes M] [--skip-prepass] "
                   "[--dir DIR]\n");
      return 2;
    }
  }
  if (rounds <= 0 || prepass_rounds <= 0 || minutes <= 0) return 2;
  bench::stop_on_signals();
  // Everything this bench writes, removed on every way out of main.
  auto dir = common::PrivateTempDir::create(parent, "tolvo-bench-video-log-");
  if (!dir) {
    std::fprintf(stderr, "no private folder in %s: %s\n", parent.string().c_str(), dir.error().message.c_str());
    return 2;
  }
  bool ok = bench_builder(rounds, dir->path());
  if (!skip_prepass && !bench::stop_requested()) {
    ok = bench_prepass(fs::canonical("/proc/self/exe").string(), prepass_rounds, minutes, dir->path()) && ok;
  }
  return ok ? 0 : 1;
}
