// tolvo-fileprovider-mount beside rclone mount and s3fs, each a FUSE mount of
// the same loopback bucket (the S3 test bed: moto behind the signature-
// checking front, TLS), used by ordinary programs in one run:
//
// - ls -l of a folder of --objects objects on a fresh mount (cold), then
//   again (warm); every listing must show every object;
// - cat of a --big-mib file (first open: nothing fetched yet);
// - cp of a --big-mib file into the bucket (cp ends when close() has
//   returned, that is when the mount says the bucket has it);
// - cat of --files small files, every byte compared.
//
//   bench_mount [--objects 10000] [--big-mib 1024] [--files 100] [--rounds 3]
//
// Every figure is the wall time of the program (ls, cat, cp) as a user runs
// it on a mounted folder; mounting itself is timed apart. Rounds interleave
// the three (who goes first rotates); the report gives the median with the
// lowest and highest round. A peer that fails a step is reported, not hidden.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/json.h"
#include "tests/extension/mount/mount_process.h"
#include "tests/support/address_lookups.h"
#include "tests/support/s3_test_bed.h"
#include "tests/support/temp_dir.h"
#include "bench/support/bench_support.h"

namespace {

using tolvo::bench::Spread;
using tolvo::bench::spread;
using tolvo::bench::put_in_parallel;

using namespace tolvo;
using extension::test::is_mount_point;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr char kBucket[] = "bench";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_mount: %s\n", what.c_str());
  std::exit(2);
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string path_env() {
  const char* p = std::getenv("PATH");
  return std::string("PATH=") + (p != nullptr ? p : "/usr/bin:/bin");
}

// One mounted folder of one of the three programs.
class Mounted {
 public:
  Mounted(std::string name, std::vector<std::string> argv, std::vector<std::string> env, fs::path point)
      : name_(std::move(name)), point_(std::move(point)) {
    fs::create_directories(point_);
    const auto start = Clock::now();
    auto child = common::ChildProcess::start(
        {.argv = std::move(argv), .env = std::move(env), .out = common::StdStream::kNull, .err = common::StdStream::kNull});
    if (!child) fail(name_ + " did not start: " + child.error().message);
    child_.emplace(std::move(*child));
    while (!is_mount_point(point_)) {
      if (auto ended = child_->has_exited(); ended && *ended) fail(name_ + " ended before it mounted");
      if (since(start) > 60) fail(name_ + " did not mount within 60 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    mountSeconds_ = since(start);
  }
  ~Mounted() {
    auto run = common::run_and_capture({.argv = {"fusermount3", "-u", point_.string()}, .env = std::vector<std::string>{path_env()}},
                                       {.timeout = std::chrono::minutes(5)});
    (void)run;
    if (child_) {
      child_->kill(SIGTERM);
      (void)child_->wait();
    }
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  [[nodiscard]] const fs::path& point() const { return point_; }
  [[nodiscard]] double mountSeconds() const { return mountSeconds_; }

 private:
  std::string name_;
  fs::path point_;
  std::optional<common::ChildProcess> child_;
  double mountSeconds_ = 0;
};

// One timed run of an ordinary program; nothing when it failed.
struct Timed {
  std::optional<double> seconds;
  std::string out;
  std::string err;
};

Timed timed(std::vector<std::string> argv, bool keep_output) {
  const auto start = Clock::now();
  auto run = common::run_and_capture(
      {.argv = std::move(argv), .env = std::vector<std::string>{"LC_ALL=C", path_env()},
       .out = keep_output ? common::StdStream::kPipe : common::StdStream::kNull},
      {.timeout = std::chrono::minutes(20)});
  Timed t;
  if (!run) {
    t.err = run.error().message;
    return t;
  }
  t.out = std::move(run->out);
  t.err = std::move(run->err);
  if (run->status.success()) t.seconds = since(start);
  return t;
}

struct Figures {
  std::vector<double> mount, cold, warm, cat, cp, small;
  std::map<std::string, std::string> failures;  // step -> first failure
  void failed(const std::string& step, const std::string& why) { failures.emplace(step, why); }
};

std::size_t listed_files(const std::string& ls_out) {
  std::size_t n = 0;
  std::size_t from = 0;
  for (std::size_t nl; (nl = ls_out.find('\n', from)) != std::string::npos; from = nl + 1) {
    if (ls_out.compare(from, 1, "-") == 0) ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t objects = 10000, big_mib = 1024, files = 100;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::size_t value = std::stoul(argv[i + 1]);
    if (flag == "--objects") {
      objects = value;
    } else if (flag == "--big-mib") {
      big_mib = value;
    } else if (flag == "--files") {
      files = value;
    } else if (flag == "--rounds") {
      rounds = static_cast<int>(value);
    } else {
      fail("unknown option " + flag);
    }
  }
  if (rounds < 1 || objects < 1 || files < 1 || big_mib < 1) fail("nothing to measure");
  if (::access("/dev/fuse", R_OK | W_OK) != 0) fail("/dev/fuse is not usable here");

  auto bed = test_support::S3TestBed::start({.buckets = {kBucket}});
  if (!bed) fail("test bed: " + bed.error().message);
  test_support::TempDir work;

  std::fprintf(stderr, "seeding %zu objects, a %zu MiB file and %zu small files...\n", objects, big_mib, files);
  std::string small_all;
  std::vector<std::string> small_names;
  {
    std::mt19937_64 random(42);
    std::vector<std::string> contents(files);
    for (auto& c : contents) {
      c.resize(16 * 1024);
      for (auto& ch : c) ch = static_cast<char>(random());
      small_all += c;
    }
    const fs::path big = work / "big.bin";
    {
      std::ofstream out(big, std::ios::binary);
      std::string chunk(1 << 20, '\0');
      for (std::size_t m = 0; m < big_mib; ++m) {
        for (auto& ch : chunk) ch = static_cast<char>(random());
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    if (!bed->put_object_file(kBucket, "big/huge.bin", big)) fail("seeding the big file failed");
    const std::size_t failures = put_in_parallel(objects + files, [&](std::size_t i) -> bool {
      char name[64];
      if (i < objects) {
        std::snprintf(name, sizeof name, "many/clip-%05zu.mov", i);
        return static_cast<bool>(bed->put_object(kBucket, name, "x"));
      }
      std::snprintf(name, sizeof name, "small/f-%03zu.bin", i - objects);
      return static_cast<bool>(bed->put_object(kBucket, name, contents[i - objects]));
    });
    if (failures != 0) fail("seeding failed for " + std::to_string(failures) + " objects");
    for (std::size_t i = 0; i < files; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "small/f-%03zu.bin", i);
      small_names.emplace_back(name);
    }
  }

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

  // Each starts a fresh mount (fresh caches) of the bucket on `point`.
  using Starter = std::function<std::unique_ptr<Mounted>(const fs::path& point, const fs::path& home)>;
  const std::vector<std::pair<std::string, Starter>> sides = {
      {"tolvo-fileprovider-mount",
       [&](const fs::path& point, const fs::path& home) {
         const fs::path group = home / "Library" / "Group Containers" / "QM7ZX2RLT4.group.com.tolvo.fileprovider";
         fs::create_directories(group);
         fs::create_directories(home / "tmp");
         std::ofstream(group / "config.json") << common::dump_compact(config);
         std::vector<std::string> env = {"HOME=" + home.string(), "TMPDIR=" + (home / "tmp").string(),
                                         "TOLVO_PLUGIN_LOG_PATH=" + (home / "plugin.log").string(),
                                         "TOLVO_EXTRA_CA_FILE=" + bed->ca_file().string(), path_env()};
         // The bridge's address look-ups for its upload headers stay on loopback.
         for (auto& entry : test_support::bridge_child_environment()) env.push_back(std::move(entry));
         return std::make_unique<Mounted>("tolvo-fileprovider-mount",
                                          std::vector<std::string>{TOLVO_MOUNT_EXE, point.string()}, env, point);
       }},
      {"rclone mount",
       [&](const fs::path& point, const fs::path& home) {
         // rclone 1.60 refuses AWS_CA_BUNDLE; it takes the test CA through SSL_CERT_FILE.
         return std::make_unique<Mounted>(
             "rclone mount",
             std::vector<std::string>{"rclone", "mount", "bed:" + std::string(kBucket), point.string(),
                                      "--use-server-modtime", "--cache-dir", (home / "rclone-cache").string()},
             std::vector<std::string>{
                 "HOME=" + home.string(), "RCLONE_CONFIG=/dev/null", "SSL_CERT_FILE=" + bed->ca_file().string(),
                 "RCLONE_CONFIG_BED_TYPE=s3", "RCLONE_CONFIG_BED_PROVIDER=Other",
                 "RCLONE_CONFIG_BED_ACCESS_KEY_ID=" + bed->access_key(),
                 "RCLONE_CONFIG_BED_SECRET_ACCESS_KEY=" + bed->secret_key(),
                 "RCLONE_CONFIG_BED_REGION=" + bed->region(), "RCLONE_CONFIG_BED_ENDPOINT=" + bed->endpoint(),
                 "RCLONE_CONFIG_BED_FORCE_PATH_STYLE=true", "RCLONE_CONFIG_BED_LIST_VERSION=2", path_env()},
             point);
       }},
      {"s3fs",
       [&](const fs::path& point, const fs::path& home) {
         return std::make_unique<Mounted>(
             "s3fs",
             std::vector<std::string>{"s3fs", kBucket, point.string(), "-f", "-o", "url=" + bed->endpoint(), "-o",
                                      "use_path_request_style", "-o", "passwd_file=" + (work / "passwd").string(),
                                      "-o", "endpoint=" + bed->region()},
             std::vector<std::string>{"HOME=" + home.string(), "CURL_CA_BUNDLE=" + bed->ca_file().string(),
                                      path_env()},
             point);
       }},
  };

  std::map<std::string, Figures> figures;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const auto& [name, start] = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
      Figures& f = figures[name];
      const fs::path home = work / ("home-" + std::to_string(r) + "-" + std::to_string(k));
      auto mounted = start(home / "point", home);
      f.mount.push_back(mounted->mountSeconds());
      const fs::path many = mounted->point() / "many";
      for (auto* into : {&f.cold, &f.warm}) {
        auto ls = timed({"ls", "-l", many.string()}, true);
        if (!ls.seconds || listed_files(ls.out) != objects) {
          f.failed(into == &f.cold ? "ls cold" : "ls warm",
                   ls.seconds ? "listed " + std::to_string(listed_files(ls.out)) : ls.err);
        } else {
          into->push_back(*ls.seconds);
        }
      }
      if (auto cat = timed({"cat", (mounted->point() / "big/huge.bin").string()}, false); cat.seconds) {
        f.cat.push_back(*cat.seconds);
      } else {
        f.failed("cat big", cat.err);
      }
      const std::string in_key = "copy-" + std::to_string(r) + "-" + std::to_string(k) + ".bin";
      if (auto cp = timed({"cp", (work / "big.bin").string(), (mounted->point() / in_key).string()}, false);
          cp.seconds) {
        auto head = bed->head_object(kBucket, in_key);
        if (!head || head->size != big_mib << 20) {
          f.failed("cp big in", "the bucket holds " + (head ? std::to_string(head->size) : head.error().message));
        } else {
          f.cp.push_back(*cp.seconds);
        }
      } else {
        f.failed("cp big in", cp.err);
      }
      (void)bed->delete_object(kBucket, in_key);
      std::vector<std::string> cat_small = {"cat"};
      for (const auto& s : small_names) cat_small.push_back((mounted->point() / s).string());
      if (auto cat = timed(cat_small, true); cat.seconds && cat.out == small_all) {
        f.small.push_back(*cat.seconds);
      } else {
        f.failed("cat small files", cat.seconds ? "contents differ" : cat.err);
      }
      mounted.reset();
      std::error_code ec;
      fs::remove_all(home, ec);
      std::printf("round %d %-26s mount %.3f s, ls cold %s, warm %s, cat big %s, cp big %s, small %s\n", r + 1,
                  name.c_str(), f.mount.back(), f.cold.empty() ? "-" : std::to_string(f.cold.back()).c_str(),
                  f.warm.empty() ? "-" : std::to_string(f.warm.back()).c_str(),
                  f.cat.empty() ? "-" : std::to_string(f.cat.back()).c_str(),
                  f.cp.empty() ? "-" : std::to_string(f.cp.back()).c_str(),
                  f.small.empty() ? "-" : std::to_string(f.small.back()).c_str());
      std::fflush(stdout);
    }
  }

  std::printf("\nmedians of %d interleaved rounds (lowest, highest), seconds of the program's run\n", rounds);
  const std::vector<std::pair<std::string, std::vector<double> Figures::*>> steps = {
      {"mount", &Figures::mount},
      {"ls -l " + std::to_string(objects) + " objects, cold", &Figures::cold},
      {"ls -l " + std::to_string(objects) + " objects, warm", &Figures::warm},
      {"cat " + std::to_string(big_mib) + " MiB", &Figures::cat},
      {"cp " + std::to_string(big_mib) + " MiB in", &Figures::cp},
      {"cat " + std::to_string(files) + " small files", &Figures::small},
  };
  for (const auto& [step, member] : steps) {
    std::printf("%s\n", step.c_str());
    for (const auto& [name, start] : sides) {
      (void)start;
      const auto& values = figures[name].*member;
      if (values.empty()) {
        std::printf("  %-26s failed\n", name.c_str());
        continue;
      }
      const Spread s = spread(values);
      std::printf("  %-26s %8.3f  (%.3f, %.3f)%s\n", name.c_str(), s.median, s.low, s.high,
                  values.size() < static_cast<std::size_t>(rounds) ? "  some rounds failed" : "");
    }
  }
  for (const auto& [name, f] : figures) {
    for (const auto& [step, why] : f.failures) std::printf("%s failed %s: %s\n", name.c_str(), step.c_str(), why.c_str());
  }
  return 0;
}
