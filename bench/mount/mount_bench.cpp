// tolvo-fileprovider-mount beside rclone mount and s3fs, each a FUSE mount of
// the same loopback bucket (the S3 test bed: moto behind the signature-
// checking front, TLS), used by ordinary programs in one run:
//
// - ls -l of a folder of --objects objects (cold), then again (warm); every
//   listing must show every object;
// - cat of a --big-mib file (first open: nothing fetched yet);
// - cp of a --big-mib file into the bucket (cp ends when close() has
//   returned, that is when the mount says the bucket has it; the bucket must
//   then hold it whole);
// - cat of --files small files (16 KiB each), every byte compared;
// - cp -r of the folder of those small files out of the mount, every copy
//   compared;
// - cp -r of a folder of as many small files into the mount; the bucket must
//   hold every one of them, at its size, when cp has ended.
//
//   bench_mount [--objects 10000] [--big-mib 1024] [--files 100] [--rounds 3]
//               [--steps ls,cat-big,cp-big-in,cat-small,cp-small-out,cp-small-in]
//
// Every step runs on a fresh mount with fresh caches (a new home, cache folder
// and process), ours and the peers' alike, so no step finds what another left;
// what a step copied in is removed once measured, and each round ends with
// the bucket brought back to what was seeded (whatever a failed step left,
// unfinished uploads too, is removed) and says so, with the bed's memory.
// Every figure is the wall time of the program (ls, cat, cp) as a user runs it
// on a mounted folder; mounting itself is timed apart. Rounds interleave the
// three (who goes first rotates). The report gives, per step, the median with
// the lowest and highest round of each side and the median of the per-round
// ratios ours / peer. A failed step is reported and left out; the run goes on.
//
// Targets: cp -r of the small files out <= 1.3 x s3fs; cp -r into the mount
// <= 1.5 x rclone mount; cp of the big file in <= 1.0 x the faster peer.
// Exits 1 when a target is missed or a step failed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bed_rounds.h"
#include "bench/support/bench_support.h"
#include "bench/support/peers.h"
#include "common/child_process.h"
#include "common/json.h"
#include "common/text.h"
#include "tests/extension/mount/mount_process.h"
#include "tests/support/address_lookups.h"
#include "tests/support/s3_test_bed.h"
#include "tests/support/temp_dir.h"

namespace {

using tolvo::bench::put_in_parallel;
using tolvo::bench::Series;
using tolvo::bench::Spread;

using namespace tolvo;
using extension::test::is_mount_point;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr char kBucket[] = "bench";
constexpr char kOurs[] = "tolvo-fileprovider-mount";
constexpr char kRclone[] = "rclone mount";
constexpr char kS3fs[] = "s3fs";

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<std::string> with_path(std::vector<std::string> env) {
  env.push_back("PATH=/usr/bin:/bin");
  return env;
}

void unmount(const fs::path& point, bool lazy) {
  std::vector<std::string> argv = {"fusermount3", "-u"};
  if (lazy) argv.push_back("-z");
  argv.push_back(point.string());
  (void)common::run_and_capture({.argv = argv, .env = with_path({}), .out = common::StdStream::kNull},
                                {.timeout = std::chrono::minutes(2)});
}

// One mounted folder of one of the three programs, in a home of its own that
// goes with it: unmounted, the program stopped and reaped, the home removed.
class Mounted {
 public:
  static std::unique_ptr<Mounted> start(std::vector<std::string> argv, std::vector<std::string> env, fs::path home,
                                        std::string* why) {
    std::unique_ptr<Mounted> m(new Mounted(std::move(home)));
    const auto begin = Clock::now();
    auto child = common::ChildProcess::start({.argv = std::move(argv),
                                              .env = std::move(env),
                                              .out = common::StdStream::kNull,
                                              .err = common::StdStream::kNull});
    if (!child) {
      *why = "did not start: " + child.error().message;
      return nullptr;
    }
    m->child_.emplace(std::move(*child));
    while (!is_mount_point(m->point())) {
      if (auto ended = m->child_->has_exited(); ended && *ended) {
        *why = "ended before it mounted";
        return nullptr;
      }
      if (since(begin) > 60) {
        *why = "did not mount within 60 s";
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m->mount_seconds_ = since(begin);
    return m;
  }
  ~Mounted() {
    if (is_mount_point(point())) unmount(point(), false);
    if (child_) {
      child_->kill(SIGTERM);
      (void)child_->wait();
    }
    // A program killed while its folder was busy leaves a dead mount behind.
    if (is_mount_point(point())) unmount(point(), true);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  [[nodiscard]] fs::path point() const { return home_ / "point"; }
  [[nodiscard]] const fs::path& home() const { return home_; }
  [[nodiscard]] double mount_seconds() const { return mount_seconds_; }

 private:
  explicit Mounted(fs::path home) : home_(std::move(home)) { fs::create_directories(point()); }
  fs::path home_;
  std::optional<common::ChildProcess> child_;
  double mount_seconds_ = 0;
};

// A program run on a mounted folder, as a user runs it.
tolvo::bench::TimedRun timed(std::vector<std::string> argv, bool keep_output) {
  return tolvo::bench::run_timed({.argv = std::move(argv),
                                  .env = with_path({"LC_ALL=C"}),
                                  .out = keep_output ? common::StdStream::kPipe : common::StdStream::kNull});
}

std::size_t listed_files(const std::string& ls_out) {
  std::size_t n = 0;
  std::size_t from = 0;
  for (std::size_t nl; (nl = ls_out.find('\n', from)) != std::string::npos; from = nl + 1) {
    if (ls_out.compare(from, 1, "-") == 0) ++n;
  }
  return n;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What one step measured on its mount: figure name -> seconds, or the reason
// the step failed.
struct StepResult {
  std::vector<std::pair<std::string, double>> figures;
  std::string why;
};

struct Step {
  std::string name;                  // as --steps names it
  std::vector<std::string> figures;  // what it yields, in report order
  std::function<StepResult(const Mounted& m, const std::string& tag)> run;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::size_t objects = 10000, big_mib = 1024, files = 100;
  int rounds = 3;
  std::string wanted = "ls,cat-big,cp-big-in,cat-small,cp-small-out,cp-small-in";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--steps") {
      wanted = argv[i + 1];
      continue;
    }
    const auto value = common::parse_u64_decimal(argv[i + 1]);
    if (!value) {
      std::fprintf(stderr, "bench_mount: %s needs a number\n", flag.c_str());
      return 2;
    }
    if (flag == "--objects") {
      objects = *value;
    } else if (flag == "--big-mib") {
      big_mib = *value;
    } else if (flag == "--files") {
      files = *value;
    } else if (flag == "--rounds") {
      rounds = static_cast<int>(std::min<std::uint64_t>(*value, 1000));
    } else {
      std::fprintf(stderr, "bench_mount: unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (rounds < 1 || objects < 1 || files < 1 || big_mib < 1) {
    std::fprintf(stderr, "bench_mount: nothing to measure\n");
    return 2;
  }
  if (auto why = extension::test::fuse_unavailable()) {
    std::fprintf(stderr, "bench_mount: %s\n", why->c_str());
    return 2;
  }
  tolvo::bench::stop_on_signals();

  auto bed = test_support::S3TestBed::start({.buckets = {kBucket}});
  if (!bed) {
    std::fprintf(stderr, "bench_mount: test bed: %s\n", bed.error().message.c_str());
    return 2;
  }
  test_support::TempDir work;

  std::fprintf(stderr, "seeding %zu objects, a %zu MiB file and %zu small files...\n", objects, big_mib, files);
  std::string small_all;
  std::vector<std::string> small_names, contents(files);
  const fs::path big = work / "big.bin";
  const fs::path small_source = work / "small-source";
  {
    std::mt19937_64 random(42);
    fs::create_directories(small_source);
    for (std::size_t i = 0; i < files; ++i) {
      contents[i].resize(16 * 1024);
      for (auto& ch : contents[i]) ch = static_cast<char>(random());
      small_all += contents[i];
      char name[32];
      std::snprintf(name, sizeof name, "f-%03zu.bin", i);
      small_names.emplace_back(name);
      std::ofstream(small_source / name, std::ios::binary) << contents[i];
    }
    {
      std::ofstream out(big, std::ios::binary);
      std::string chunk(1 << 20, '\0');
      for (std::size_t m = 0; m < big_mib; ++m) {
        for (auto& ch : chunk) ch = static_cast<char>(random());
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    if (!bed->put_object_file(kBucket, "big/huge.bin", big)) {
      std::fprintf(stderr, "bench_mount: seeding the big file failed\n");
      return 2;
    }
    const std::size_t failures = put_in_parallel(objects + files, [&](std::size_t i) -> bool {
      if (i < objects) {
        char name[64];
        std::snprintf(name, sizeof name, "many/clip-%05zu.mov", i);
        return static_cast<bool>(bed->put_object(kBucket, name, "x"));
      }
      return static_cast<bool>(bed->put_object(kBucket, "small/" + small_names[i - objects], contents[i - objects]));
    });
    if (failures != 0) {
      std::fprintf(stderr, "bench_mount: seeding failed for %zu objects\n", failures);
      return 2;
    }
  }
  const auto seeded = tolvo::bench::SeededBucket::take(*bed, kBucket);
  if (!seeded) {
    std::fprintf(stderr, "bench_mount: listing the seeded bucket failed: %s\n", seeded.error().message.c_str());
    return 2;
  }
  std::printf("%zu objects, %zu MiB, %zu small files, %d rounds; peers rclone mount and s3fs\n%s\n", objects, big_mib,
              files, rounds, tolvo::bench::bed_banner(*bed).c_str());

  common::Json config;
  config["domain"] = bed->domain();
  config["region"] = bed->region();
  config["access_key"] = bed->access_key();
  config["secret_key"] = bed->secret_key();
  config["bucket"] = kBucket;
  {
    std::ofstream(work / "passwd") << bed->access_key() << ":" << bed->secret_key() << "\n";
    fs::permissions(work / "passwd", fs::perms::owner_read | fs::perms::owner_write);
  }

  // Each starts a fresh mount of the bucket in a fresh home: its own cache
  // folder, nothing cached.
  using Starter = std::function<std::unique_ptr<Mounted>(const fs::path& home, std::string* why)>;
  const std::vector<std::pair<std::string, Starter>> sides = {
      {kOurs,
       [&](const fs::path& home, std::string* why) {
         const fs::path group = home / "Library" / "Group Containers" / "QM7ZX2RLT4.group.com.tolvo.fileprovider";
         fs::create_directories(group);
         fs::create_directories(home / "tmp");
         std::ofstream(group / "config.json") << common::dump_compact(config);
         std::vector<std::string> env = {"HOME=" + home.string(), "TMPDIR=" + (home / "tmp").string(),
                                         "TOLVO_PLUGIN_LOG_PATH=" + (home / "plugin.log").string(),
                                         "TOLVO_EXTRA_CA_FILE=" + bed->ca_file().string()};
         // The bridge's address look-ups for its upload headers stay on loopback.
         for (auto& entry : test_support::bridge_child_environment()) env.push_back(std::move(entry));
         return Mounted::start({TOLVO_MOUNT_EXE, (home / "point").string()}, with_path(env), home, why);
       }},
      {kRclone,
       [&](const fs::path& home, std::string* why) {
         return Mounted::start({"rclone", "mount", "bed:" + std::string(kBucket), (home / "point").string(),
                                "--use-server-modtime", "--cache-dir", (home / "rclone-cache").string()},
                               tolvo::bench::rclone_environment(*bed, home), home, why);
       }},
      {kS3fs,
       [&](const fs::path& home, std::string* why) {
         return Mounted::start({"s3fs", kBucket, (home / "point").string(), "-f", "-o", "url=" + bed->endpoint(), "-o",
                                "use_path_request_style", "-o", "passwd_file=" + (work / "passwd").string(), "-o",
                                "endpoint=" + bed->region()},
                               with_path({"HOME=" + home.string(), "CURL_CA_BUNDLE=" + bed->ca_file().string()}), home,
                               why);
       }},
  };

  auto one = [](const std::string& figure, const tolvo::bench::TimedRun& run) {
    StepResult r;
    if (run.seconds) {
      r.figures.emplace_back(figure, *run.seconds);
    } else {
      r.why = run.why;
    }
    return r;
  };
  const std::string ls_cold = "ls -l " + std::to_string(objects) + " objects, cold";
  const std::string ls_warm = "ls -l " + std::to_string(objects) + " objects, warm";
  const std::string cat_big = "cat " + std::to_string(big_mib) + " MiB";
  const std::string cp_big = "cp " + std::to_string(big_mib) + " MiB in";
  const std::string cat_small = "cat " + std::to_string(files) + " small files";
  const std::string cp_out = "cp -r " + std::to_string(files) + " small files out";
  const std::string cp_in = "cp -r " + std::to_string(files) + " small files in";
  const std::vector<Step> all_steps = {
      {"ls",
       {ls_cold, ls_warm},
       [&](const Mounted& m, const std::string&) {
         StepResult r;
         for (const auto& figure : {ls_cold, ls_warm}) {
           auto ls = timed({"ls", "-l", (m.point() / "many").string()}, true);
           if (ls.seconds && listed_files(ls.out) != objects) {
             ls.why = "listed " + std::to_string(listed_files(ls.out)) + " of " + std::to_string(objects);
             ls.seconds.reset();
           }
           if (!ls.seconds) {
             r.why = figure + ": " + ls.why;
             return r;
           }
           r.figures.emplace_back(figure, *ls.seconds);
         }
         return r;
       }},
      {"cat-big",
       {cat_big},
       [&](const Mounted& m, const std::string&) {
         return one(cat_big, timed({"cat", (m.point() / "big/huge.bin").string()}, false));
       }},
      {"cp-big-in",
       {cp_big},
       [&](const Mounted& m, const std::string& tag) {
         const std::string key = "copy-" + tag + ".bin";
         auto cp = timed({"cp", big.string(), (m.point() / key).string()}, false);
         if (cp.seconds) {
           auto head = bed->head_object(kBucket, key);
           if (!head || head->size != big_mib << 20) {
             cp.why = "when cp ended the bucket held " + (head ? std::to_string(head->size) : head.error().message);
             cp.seconds.reset();
           }
         }
         (void)bed->delete_object(kBucket, key);
         return one(cp_big, cp);
       }},
      {"cat-small",
       {cat_small},
       [&](const Mounted& m, const std::string&) {
         std::vector<std::string> cat = {"cat"};
         for (const auto& s : small_names) cat.push_back((m.point() / "small" / s).string());
         auto run = timed(cat, true);
         if (run.seconds && run.out != small_all) {
           run.why = "contents differ";
           run.seconds.reset();
         }
         return one(cat_small, run);
       }},
      {"cp-small-out",
       {cp_out},
       [&](const Mounted& m, const std::string&) {
         const fs::path into = m.home() / "out";
         auto run = timed({"cp", "-r", (m.point() / "small").string(), into.string()}, false);
         for (std::size_t i = 0; run.seconds && i < files; ++i) {
           if (read_all(into / small_names[i]) != contents[i]) {
             run.why = "the copy of " + small_names[i] + " differs";
             run.seconds.reset();
           }
         }
         return one(cp_out, run);
       }},
      {"cp-small-in",
       {cp_in},
       [&](const Mounted& m, const std::string& tag) {
         const std::string folder = "in-" + tag;
         auto run = timed({"cp", "-r", small_source.string(), (m.point() / folder).string()}, false);
         auto listed = bed->list_objects(kBucket, folder + "/");
         if (run.seconds) {
           std::size_t whole = 0;
           if (listed) {
             for (const auto& o : *listed) whole += o.key != folder + "/" && o.size == 16 * 1024 ? 1 : 0;
           }
           if (whole != files) {
             run.why = "when cp ended the bucket held " + std::to_string(whole) + " of the " + std::to_string(files) +
                       " files whole";
             run.seconds.reset();
           }
         }
         if (listed) {
           for (const auto& o : *listed) (void)bed->delete_object(kBucket, o.key);
         }
         return one(cp_in, run);
       }},
  };
  std::vector<Step> steps;
  {
    for (const auto& name : tolvo::bench::comma_list(wanted)) {
      const auto it = std::find_if(all_steps.begin(), all_steps.end(), [&](const Step& s) { return s.name == name; });
      if (it == all_steps.end()) {
        std::fprintf(stderr, "bench_mount: unknown step %s\n", name.c_str());
        return 2;
      }
      steps.push_back(*it);
    }
  }

  std::map<std::string, std::map<std::string, Series>> figures;  // side -> figure -> rounds
  std::vector<std::string> failures;
  std::size_t mount_number = 0;
  for (int r = 0; r < rounds && !tolvo::bench::stop_requested(); ++r) {
    for (const auto& step : steps) {
      for (std::size_t k = 0; k < sides.size() && !tolvo::bench::stop_requested(); ++k) {
        // Who goes first rotates with the round.
        const auto& [side, start] = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
        const std::string tag = std::to_string(r) + "-" + std::to_string(k);
        std::string why;
        StepResult result;
        double mount_seconds = 0;
        {
          auto mounted = start(work / ("home-" + std::to_string(mount_number++)), &why);
          if (mounted) {
            mount_seconds = mounted->mount_seconds();
            figures[side]["mount"].add(mount_seconds);
            result = step.run(*mounted, tag);
          } else {
            figures[side]["mount"].add_failed();
            result.why = side + " " + why;
          }
        }                                           // unmounted, stopped and its home removed before anything else runs
        if (tolvo::bench::stop_requested()) break;  // a step cut short measures nothing
        for (const auto& figure : step.figures) {
          const auto it = std::find_if(result.figures.begin(), result.figures.end(),
                                       [&](const auto& f) { return f.first == figure; });
          figures[side][figure].add(it == result.figures.end() ? std::nullopt : std::optional<double>(it->second));
        }
        if (!result.why.empty()) {
          failures.push_back("round " + std::to_string(r + 1) + " " + side + " " + step.name + ": " + result.why);
          std::fprintf(stderr, "%s\n", failures.back().c_str());
        }
        std::printf("round %d %-26s %-13s mount %.3f s", r + 1, side.c_str(), step.name.c_str(), mount_seconds);
        for (const auto& figure : step.figures) {
          std::printf(", %s %s", figure.c_str(), tolvo::bench::seconds_text(figures[side][figure].last()).c_str());
        }
        std::printf("\n");
      }
    }
    if (tolvo::bench::stop_requested()) break;
    if (auto left = seeded->restore(*bed)) {
      std::printf("round %d bucket: %s\n", r + 1, left->c_str());
    } else {
      failures.push_back("round " + std::to_string(r + 1) + " clearing the bucket: " + left.error().message);
      std::fprintf(stderr, "%s\n", failures.back().c_str());
    }
  }

  using tolvo::bench::failures_text;
  using tolvo::bench::ratio_spread;
  using tolvo::bench::spread_text;
  std::printf(
      "\nseconds of the program's run: median (lowest-highest) of %d interleaved rounds, each step on a "
      "fresh mount; ours / peer: median of the per-round ratios\n",
      rounds);
  std::vector<std::string> order = {"mount"};
  for (const auto& step : steps) order.insert(order.end(), step.figures.begin(), step.figures.end());
  for (const auto& figure : order) {
    std::printf("%s\n", figure.c_str());
    for (const auto& [side, start] : sides) {
      (void)start;
      const Series& s = figures[side][figure];
      std::printf("  %-26s %-24s", side.c_str(), spread_text(s.spread()).c_str());
      if (side != kOurs) {
        std::printf(" ours / %-13s %s", side.c_str(), spread_text(ratio_spread(figures[kOurs][figure], s), 2).c_str());
      }
      std::printf("%s\n", failures_text(s).c_str());
    }
  }

  // The goals, each as the median of the per-round ratios.
  bool ok = failures.empty();
  auto target = [&](const std::string& figure, const std::string& peer, double most) {
    if (std::find(order.begin(), order.end(), figure) == order.end()) return;
    const Spread s = ratio_spread(figures[kOurs][figure], figures[peer][figure]);
    const bool met = s.count > 0 && s.median <= most;
    ok = ok && met;
    std::printf("target %s: ours / %s <= %.1f: %s %s\n", figure.c_str(), peer.c_str(), most, spread_text(s, 2).c_str(),
                met ? "met" : "MISSED");
  };
  target(cp_out, kS3fs, 1.3);
  target(cp_in, kRclone, 1.5);
  {
    const Spread by_rclone = figures[kRclone][cp_big].spread(), by_s3fs = figures[kS3fs][cp_big].spread();
    const bool rclone_faster = by_s3fs.count == 0 || (by_rclone.count > 0 && by_rclone.median <= by_s3fs.median);
    target(cp_big, rclone_faster ? kRclone : kS3fs, 1.0);
  }
  if (!failures.empty()) {
    std::printf("%zu steps failed and are left out:\n", failures.size());
    for (const auto& f : failures) std::printf("  %s\n", f.c_str());
  }
  return ok ? 0 : 1;
}
