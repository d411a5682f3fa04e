// The same transcode run directly with ffmpeg and through the helper's
// --transcode job, interleaved in one run (alternating which goes first);
// medians of several rounds. Run it on an otherwise quiet machine.
//
//   bench_transcode [--seconds 60] [--size 1280x720] [--rounds 5]
//
// Prints each round, the medians, the job's wall-time overhead as the median
// of the per-round ratios job / ffmpeg with the lowest and highest (target:
// within 2%), and the helper's own CPU time beside ffmpeg's (progress parsing,
// status documents and events must not show). A failed run is reported and
// left out. Exits 1 when the overhead is above 2% or a run failed.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "common/atomic_file.h"
#include "common/child_process.h"
#include "common/private_temp_dir.h"
#include "common/text.h"
#include "helper/src/media/ffmpeg_progress.h"
#include "helper/src/media/job_documents.h"
#include "helper/src/media/media_jobs.h"
#include "helper/src/media/media_probe.h"
#include "platform/dialogs/dialogs.h"
#include "platform/shell/recording_app.h"

namespace {

using tolvo::bench::median;
using tolvo::bench::Series;
using tolvo::bench::Spread;
using tolvo::bench::spread_text;

namespace fs = std::filesystem;
using namespace tolvo;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kTranscodeArgs = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "26",
                                                 "-c:a", "aac",     "-b:a",    "128k"};

double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

struct CpuSample {
  double self = 0;      // this process (user + system)
  double children = 0;  // reaped children (user + system)
};

CpuSample cpu_now() {
  rusage self{}, kids{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &kids);
  return {seconds_of(self.ru_utime) + seconds_of(self.ru_stime), seconds_of(kids.ru_utime) + seconds_of(kids.ru_stime)};
}

struct Round {
  double wall = 0;
  double self_cpu = 0;
  double tool_cpu = 0;
  std::size_t blocks = 0;
};

bool run_checked(std::vector<std::string> argv) {
  common::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.out = common::StdStream::kNull;
  spec.err = common::StdStream::kPipe;
  auto run = common::run_and_capture(spec);
  if (!run || !run->status.success()) {
    std::fprintf(stderr, "failed: %s\n", run ? run->err.c_str() : run.error().message.c_str());
    return false;
  }
  return true;
}

std::optional<Round> direct_round(const fs::path& input, const fs::path& output) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-y", "-i", input.string()};
  argv.insert(argv.end(), kTranscodeArgs.begin(), kTranscodeArgs.end());
  argv.insert(argv.end(), {"-nostats", output.string()});
  const CpuSample before = cpu_now();
  const auto start = Clock::now();
  const bool ok = run_checked(argv);
  Round r;
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  const CpuSample after = cpu_now();
  r.self_cpu = after.self - before.self;
  r.tool_cpu = after.children - before.children;
  if (!ok) return std::nullopt;
  return r;
}

std::optional<Round> job_round(const fs::path& dir, const fs::path& input, const fs::path& output) {
  helper::records::TranscodeArgs args;
  args.job_id = "bench";
  args.input_path = input.string();
  args.output_path = output.string();
  args.ffmpeg_args = kTranscodeArgs;
  args.status_path = (dir / "status.json").string();
  args.result_path = (dir / "result.json").string();
  // The recording handle keeps the job's waits as seams: the window's 1 s and
  // 600 ms pauses are for people, not part of the job's cost.
  platform::shell::RecordingApp app;
  const auto dialogs = platform::dialogs::make_scripted_dialogs("/dev/null");  // a transcode asks nothing
  helper::jobs::JobContext context(app, common::CancelToken(), *dialogs);
  const CpuSample before = cpu_now();
  const auto start = Clock::now();
  helper::media::run_transcode_mode(args, context);
  Round r;
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  const CpuSample after = cpu_now();
  r.self_cpu = after.self - before.self;
  r.tool_cpu = after.children - before.children;
  const auto events = app.events();
  if (events.size() < 2 || events.back().payload.value("status", "") != "done") {
    std::fprintf(stderr, "the job did not succeed\n");
    return std::nullopt;
  }
  r.blocks = events.size() - 2;  // the 0 % event and the done event are not blocks
  return r;
}

// The job's own fixed work outside FFmpeg, timed alone: the probe of the
// input and one status-document write (seconds, medians of 5).
std::pair<double, double> fixed_costs(const fs::path& dir, const fs::path& input) {
  std::vector<double> probes, writes;
  const common::Json doc = {{"fps", "118.4"}, {"frame", "900"}, {"input_path", input.string()}, {"job_id", "bench"},
                            {"ok", true}, {"out_time", "00:00:30.000000"}, {"output_path", "out.mp4"},
                            {"probe_ok", true}, {"progress", "50.000"}, {"result_path", "r.json"},
                            {"speed", "3.9x"}, {"status", "running"}, {"status_path", "s.json"},
                            {"total_duration_ms", 60000}, {"total_frames", 1800.0}};
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    (void)helper::media::run_ffprobe_json(input.string(), std::nullopt);
    probes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    (void)common::write_json_atomic(dir / "status-alone.json", doc);
    writes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return {median(probes), median(writes)};
}

// Cost of parsing one typical progress block, in microseconds.
double parse_cost_us() {
  const std::string block =
      "frame=900\nfps=118.42\nstream_0_0_q=29.0\nbitrate=1250.3kbits/s\ntotal_size=4718640\n"
      "out_time_us=30000000\nout_time_ms=30000000\nout_time=00:00:30.000000\ndup_frames=0\n"
      "drop_frames=0\nspeed=3.95x\nprogress=continue\n";
  const helper::media::ProbeTotals totals{1800.0, 60000};
  constexpr int kIterations = 200000;
  std::size_t sink = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kIterations; ++i) {
    auto p = helper::media::parse_ffmpeg_progress_payload(std::string_view(block), totals);
    sink += p ? p->progress.size() : 0;
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kIterations;
  return sink > 0 ? us : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int seconds = 60;
  std::string size = "1280x720";
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    // An unreadable number counts as 0, which the check below refuses.
    const int number = static_cast<int>(std::min<std::uint64_t>(
        common::parse_u64_decimal(argv[i + 1]).value_or(0), std::numeric_limits<int>::max()));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = number;
    if (std::strcmp(argv[i], "--size") == 0) size = argv[i + 1];
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = number;
  }
  if (seconds <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_transcode [--seconds N] [--size WxH] [--rounds N]\n");
    return 2;
  }

  tolvo::bench::stop_on_signals();
  const char* tmp = std::getenv("TMPDIR");
  // Everything this bench writes, removed on every way out of main.
  auto made = common::PrivateTempDir::create(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "tolvo-bench-transcode-");
  if (!made) {
    std::fprintf(stderr, "no private folder: %s\n", made.error().message.c_str());
    return 2;
  }
  const fs::path dir = made->path();
  const fs::path input = dir / "input.mp4";
  const std::string d = std::to_string(seconds);
  std::printf("making a %d s %s clip...\n", seconds, size.c_str());
  if (!run_checked({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=" + size + ":rate=30:duration=" + d, "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000:duration=" + d, "-c:v", "libx264", "-preset", "ultrafast",
                    "-pix_fmt", "yuv420p", "-c:a", "aac", input.string()})) {
    return 2;
  }

  std::printf("warm-up...\n");
  (void)direct_round(input, dir / "direct.mp4");
  (void)job_round(dir, input, dir / "job.mp4");

  Series direct_wall, job_wall, job_self, job_tools;
  std::size_t blocks = 0;
  std::printf("%-6s %12s %12s %14s %14s %8s\n", "round", "ffmpeg s", "job s", "job self cpu s", "ffmpeg cpu s",
              "blocks");
  for (int i = 0; i < rounds && !tolvo::bench::stop_requested(); ++i) {
    // Alternating which goes first cancels a slow drift of the machine's load.
    std::optional<Round> direct, job;
    if (i % 2 == 0) {
      direct = direct_round(input, dir / "direct.mp4");
      job = job_round(dir, input, dir / "job.mp4");
    } else {
      job = job_round(dir, input, dir / "job.mp4");
      direct = direct_round(input, dir / "direct.mp4");
    }
    direct_wall.add(direct ? std::optional(direct->wall) : std::nullopt);
    job_wall.add(job ? std::optional(job->wall) : std::nullopt);
    job_self.add(job ? std::optional(job->self_cpu) : std::nullopt);
    job_tools.add(job ? std::optional(job->tool_cpu) : std::nullopt);
    if (job) blocks = job->blocks;
    std::printf("%-6d %12s %12s %14.4f %14.3f %8zu\n", i + 1, tolvo::bench::seconds_text(direct_wall.last()).c_str(),
                tolvo::bench::seconds_text(job_wall.last()).c_str(), job ? job->self_cpu : 0.0,
                job ? job->tool_cpu : 0.0, job ? job->blocks : 0);
  }
  const Spread ratio = tolvo::bench::ratio_spread(job_wall, direct_wall);
  const double overhead = (ratio.median - 1.0) * 100.0;
  const double per_block = parse_cost_us();
  const auto [probe_s, write_s] = fixed_costs(dir, input);
  const double direct_median = direct_wall.spread().median;
  const double self_median = job_self.spread().median, tools_median = job_tools.spread().median;
  std::printf("\nseconds, median (lowest-highest) of %d rounds: ffmpeg direct %s%s, through the job %s%s\n", rounds,
              spread_text(direct_wall.spread()).c_str(), tolvo::bench::failures_text(direct_wall).c_str(),
              spread_text(job_wall.spread()).c_str(), tolvo::bench::failures_text(job_wall).c_str());
  std::printf("per-round ratio job / ffmpeg: %s, overhead %+.2f%% (limit 2%%)\n", spread_text(ratio, 4).c_str(),
              overhead);
  std::printf(
      "the job's own work outside FFmpeg, timed alone: probe %.1f ms + %zu status writes x %.3f ms = %.3f%% "
      "of ffmpeg's wall time\n",
      probe_s * 1000, blocks + 2, write_s * 1000,
      (probe_s + (static_cast<double>(blocks) + 2) * write_s) / direct_median * 100.0);
  std::printf("helper's own CPU during the job: %.1f ms = %.3f%% of the tools' %.2f s CPU\n", self_median * 1000,
              self_median / tools_median * 100.0, tools_median);
  std::printf("parsing one progress block: %.2f us (x %zu blocks = %.3f ms per run)\n", per_block, blocks,
              per_block * static_cast<double>(blocks) / 1000.0);
  const bool ok = ratio.count > 0 && overhead <= 2.0 && direct_wall.failed() + job_wall.failed() == 0;
  return ok ? 0 : 1;
}
