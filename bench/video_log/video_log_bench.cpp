// Two measurements of the video log, each in interleaved rounds with the
// median, lowest and highest of each side:
//
// 1. The builder on a synthetic 3-hour transcript (30,000 segments, 300,000
//    word tokens, fades and scene changes from the picture) and on its first
//    half and quarter, sizes interleaved in every round: time must grow
//    linearly (2 +- 0.3 per doubling) and the 3-hour log take under 100 ms.
//    Writing the document is timed beside it, for information.
// 2. The visual pre-pass over a 10-minute 720p clip as a process of its own
//    (this program with --prepass, which runs detect_visual_signals) beside
//    ffmpeg running the same filters alone, both started from here the same
//    way, alternating which goes first: overhead under 2 %.
//
//   bench_video_log [--rounds N] [--prepass-rounds N] [--minutes M] [--skip-prepass]
//   bench_video_log --prepass CLIP      (one pre-pass; prints what it found)
//
// Exits 1 when a target is missed.
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.h"
#include "common/text.h"
#include "helper/src/speech/video_log_builder.h"
#include "helper/src/speech/visual_signals.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvo;
using namespace tolvo::helper::speech;
using Clock = std::chrono::steady_clock;
using helper::records::VideoLogConfig;

struct Stats {
  double median = 0, low = 0, high = 0;
};

Stats stats_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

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
  std::vector<double> build_ms, build_cpu_ms, write_ms;
  std::size_t blocks = 0, words = 0;
};

bool bench_builder(int rounds) {
  constexpr std::size_t kFull = 30000;
  std::vector<Size> sizes;
  for (const auto& [name, n] : {std::pair{"3 h", kFull}, {"1.5 h", kFull / 2}, {"45 min", kFull / 4}}) {
    Size s{name, synthetic_transcript(n), {}, {}, {}, {}};
    s.signals = synthetic_signals(static_cast<double>(s.transcript.segments.back().end_ms) / 1000.0);
    sizes.push_back(std::move(s));
  }
  std::size_t tokens = 0;
  for (const auto& seg : sizes[0].transcript.segments) tokens += seg.tokens.size();
  std::printf("builder: %zu segments, %zu tokens, %zu fades, %zu cuts at full size; %d rounds\n",
              sizes[0].transcript.segments.size(), tokens, sizes[0].signals.black_starts.size(),
              sizes[0].signals.scene_changes.size(), rounds);

  const VideoLogConfig settings;
  for (int r = -1; r < rounds; ++r) {  // round -1 warms up
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      // Rotating the order spreads any drift of the machine over all sizes.
      Size& s = sizes[(k + static_cast<std::size_t>(r + 1)) % sizes.size()];
      const double cpu_start = thread_cpu_ms();
      auto start = Clock::now();
      const VideoLogOutput log = video_log::build(s.transcript, "base", "clip.mov", settings, s.signals);
      const double built = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      const double built_cpu = thread_cpu_ms() - cpu_start;
      start = Clock::now();
      const std::string doc = serialize_video_log(log);
      const double written = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (r < 0) continue;
      s.build_ms.push_back(built);
      s.build_cpu_ms.push_back(built_cpu);
      s.write_ms.push_back(written);
      s.blocks = log.blocks.size();
      s.words = log.words.size();
      if (doc.size() < 2) std::exit(2);
    }
  }
  std::printf("%-8s %7s %7s %27s %27s %27s\n", "size", "blocks", "words", "build ms (median low-high)",
              "build cpu ms", "document ms");
  for (const auto& s : sizes) {
    const Stats b = stats_of(s.build_ms), c = stats_of(s.build_cpu_ms), w = stats_of(s.write_ms);
    std::printf("%-8s %7zu %7zu %11.2f (%6.2f-%6.2f) %11.2f (%6.2f-%6.2f) %11.2f (%6.2f-%6.2f)\n", s.name, s.blocks,
                s.words, b.median, b.low, b.high, c.median, c.low, c.high, w.median, w.low, w.high);
  }
  const double full = stats_of(sizes[0].build_ms).median;
  const double half = stats_of(sizes[1].build_ms).median;
  const double quarter = stats_of(sizes[2].build_ms).median;
  const double r1 = half / quarter, r2 = full / half;
  const bool linear = std::abs(r1 - 2.0) <= 0.3 && std::abs(r2 - 2.0) <= 0.3;
  std::printf("growth per doubling: 45 min -> 1.5 h %.2f, 1.5 h -> 3 h %.2f (target 2 +- 0.3): %s\n", r1, r2,
              linear ? "ok" : "MISSED");
  std::printf("3-hour log: %.2f ms (target under 100 ms): %s\n", full, full < 100 ? "ok" : "MISSED");

  VideoLogConfig topic;
  topic.boundaryMode = helper::records::BoundaryMode::kTopicShift;
  std::vector<double> topic_ms;
  for (int r = 0; r < 5; ++r) {
    const auto start = Clock::now();
    (void)video_log::build(sizes[0].transcript, "base", "clip.mov", topic, sizes[0].signals);
    topic_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const Stats t = stats_of(topic_ms);
  std::printf("for information, the 3-hour log in mode topic_shift: %.2f ms (%.2f-%.2f)\n\n", t.median, t.low, t.high);
  return linear && full < 100;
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

Timing timed_run(const std::vector<std::string>& argv, bool* ok) {
  common::ProcessSpec spec;
  spec.argv = argv;
  const double cpu_before = children_cpu();
  const auto start = Clock::now();
  auto run = common::run_and_capture(spec);
  Timing t{std::chrono::duration<double>(Clock::now() - start).count(), children_cpu() - cpu_before, 0};
  if (run) {
    const auto at = run->out.find("self_cpu_s=");
    if (at != std::string::npos) {
      const std::string_view rest = std::string_view(run->out).substr(at + 11);
      t.self_cpu = common::parse_float(common::trim_ascii(rest.substr(0, rest.find('\n')))).value_or(0.0);
    }
  }
  if (!run || !run->status.success()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), run ? run->err.c_str() : run.error().message.c_str());
    *ok = false;
  }
  return t;
}

bool bench_prepass(const std::string& self, int rounds, int minutes) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tolvo-bench-video-log-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;
  const fs::path dir = pattern;
  const fs::path clip = dir / "clip.mp4";
  const std::string seconds = std::to_string(minutes * 60);
  std::printf("pre-pass: making a %d-minute 1280x720 clip (2 s of black every minute)...\n", minutes);
  bool ok = true;
  (void)timed_run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                   "testsrc2=size=1280x720:rate=30:duration=" + seconds, "-vf",
                   "drawbox=c=black:t=fill:enable='lt(mod(t,60),2)'", "-c:v", "libx264", "-preset", "ultrafast",
                   "-threads", "4", "-pix_fmt", "yuv420p", clip.string()},
                  &ok);
  if (!ok) return false;

  const VideoLogConfig defaults;
  const std::string chain = visual_filter_chain(effective(defaults, "clip.mp4"));
  const std::vector<std::string> peer = visual_prepass_argv("ffmpeg", clip.string(), chain);
  const std::vector<std::string> ours = {self, "--prepass", clip.string()};
  std::printf("peer: ffmpeg -vf \"%s\" alone; ours: the pre-pass in its own process; %d rounds\n", chain.c_str(),
              rounds);
  (void)timed_run(peer, &ok);  // warm the page cache
  std::vector<double> peer_s, ours_s, paired, peer_cpu, ours_cpu, paired_cpu, own_cpu;
  std::printf("%-6s %10s %12s %9s %12s %14s %9s\n", "round", "ffmpeg s", "pre-pass s", "diff", "ffmpeg cpu s",
              "pre-pass cpu s", "diff");
  for (int r = 0; r < rounds && ok; ++r) {
    Timing a, b;
    if (r % 2 == 0) {
      a = timed_run(peer, &ok);
      b = timed_run(ours, &ok);
    } else {
      b = timed_run(ours, &ok);
      a = timed_run(peer, &ok);
    }
    peer_s.push_back(a.wall);
    ours_s.push_back(b.wall);
    paired.push_back((b.wall - a.wall) / a.wall * 100.0);
    peer_cpu.push_back(a.cpu);
    ours_cpu.push_back(b.cpu);
    paired_cpu.push_back((b.cpu - a.cpu) / a.cpu * 100.0);
    own_cpu.push_back(b.self_cpu / a.cpu * 100.0);
    std::printf("%-6d %10.3f %12.3f %+8.2f%% %12.3f %14.3f %+8.2f%%\n", r + 1, a.wall, b.wall, paired.back(), a.cpu,
                b.cpu, paired_cpu.back());
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ok) return false;
  const Stats p = stats_of(peer_s), o = stats_of(ours_s), d = stats_of(paired);
  const Stats pc = stats_of(peer_cpu), oc = stats_of(ours_cpu), dc = stats_of(paired_cpu);
  const double overhead = (o.median - p.median) / p.median * 100.0;
  std::printf("wall: ffmpeg alone median %.3f s (%.3f-%.3f); pre-pass median %.3f s (%.3f-%.3f)\n", p.median, p.low,
              p.high, o.median, o.low, o.high);
  std::printf("cpu:  ffmpeg alone median %.3f s (%.3f-%.3f); pre-pass median %.3f s (%.3f-%.3f)\n", pc.median, pc.low,
              pc.high, oc.median, oc.low, oc.high);
  const Stats own = stats_of(own_cpu);
  std::printf("the pre-pass's own CPU (readers and parsing, without ffmpeg): median %.4f%% of ffmpeg's CPU "
              "(%.4f%% to %.4f%%)\n",
              own.median, own.low, own.high);
  std::printf("overhead of the wall medians %+.2f%% (limit 2%%): %s; per-round wall differences median %+.2f%% "
              "(%+.2f%% to %+.2f%%); cpu %+.2f%% of the medians, per round median %+.2f%% (%+.2f%% to %+.2f%%)\n",
              overhead, overhead <= 2.0 ? "ok" : "MISSED", d.median, d.low, d.high,
              (oc.median - pc.median) / pc.median * 100.0, dc.median, dc.low, dc.high);
  return overhead <= 2.0;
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
    else if (std::strcmp(argv[i], "--skip-prepass") == 0) skip_prepass = true;
    else {
      std::fprintf(stderr, "usage: bench_video_log [--rounds N] [--prepass-rounds N] [--minutes M] [--skip-prepass]\n");
      return 2;
    }
  }
  if (rounds <= 0 || prepass_rounds <= 0 || minutes <= 0) return 2;
  bool ok = bench_builder(rounds);
  if (!skip_prepass) ok = bench_prepass(fs::canonical("/proc/self/exe").string(), prepass_rounds, minutes) && ok;
  return ok ? 0 : 1;
}
