// tolvo-fileprovider-host beside rclone on the same loopback bucket (the S3
// test bed: moto behind the signature-checking front, TLS), in one run:
//
// - enumerate a folder of --objects objects: the host started with an empty
//   cache (cold), then again on the cache the cold run left (warm), beside
//   "rclone lsjson" of the same folder; every listing must hold every object;
// - fetch --files small files at once: one host fed every fetch request in one
//   go, beside "rclone copy --transfers N" of the same files; every copy is
//   compared with what was put in the bucket.
//
//   bench_extension [--objects 10000] [--files 100] [--file-kib 16] [--rounds 5]
//
// Each figure is the wall time of the whole program run, start to exit, as a
// user runs it. Rounds interleave the two sides (who goes first alternates);
// the report gives the median with the lowest and highest round, and the
// median of the per-round ratios host / rclone with theirs. A run that fails,
// or lists or copies wrongly, is reported and left out; the run goes on.
// Exits 1 when a run failed.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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
#include "platform/fileprovider/base64.h"
#include "tests/extension/bed_config.h"
#include "tests/support/address_lookups.h"
#include "tests/support/s3_test_bed.h"
#include "tests/support/temp_dir.h"

namespace {

using tolvo::bench::put_in_parallel;
using tolvo::bench::Series;
using tolvo::bench::Spread;

using namespace tolvo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr char kBucket[] = "bench";

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One host run: every request line written at once, standard input closed,
// standard output read to its end. The answers by id and the wall time, or
// nothing with `why` set; the host is reaped on every path.
struct HostRun {
  double seconds = 0;
  std::map<int, common::Json> answers;
};

std::optional<HostRun> run_host(const std::vector<std::string>& env, const std::vector<std::string>& requests,
                                std::string* why) {
  common::ProcessSpec spec;
  spec.argv = {TOLVO_HOST_PATH};
  spec.env = env;
  spec.in = common::StdStream::kPipe;
  spec.err = common::StdStream::kNull;  // the unified log
  const auto start = Clock::now();
  auto child = common::ChildProcess::start(spec);
  if (!child) {
    *why = "host did not start: " + child.error().message;
    return std::nullopt;
  }
  std::string out;
  std::thread reader([&] {
    char buffer[1 << 16];
    for (ssize_t n; (n = ::read(child->stdout_fd(), buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
  });
  std::string input;
  for (const auto& r : requests) input += r + "\n";
  bool wrote = true;
  for (std::size_t at = 0; at < input.size();) {
    const ssize_t n = ::write(child->stdin_fd(), input.data() + at, input.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      wrote = false;
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  child->close_stdin();
  if (!wrote) child->kill();
  auto status = child->wait();
  reader.join();
  HostRun run;
  run.seconds = since(start);
  if (!wrote || !status || !status->success()) {
    *why = wrote ? "host did not exit 0" : "host stopped reading its requests";
    return std::nullopt;
  }
  std::size_t from = 0;
  for (std::size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
    auto line = common::parse_json(std::string_view(out).substr(from, nl - from));
    if (!line) {
      *why = "host wrote a line that is not JSON";
      return std::nullopt;
    }
    if (line->contains("ok") && (*line)["id"].is_number_integer()) run.answers[(*line)["id"].get<int>()] = *line;
  }
  return run;
}

// The bridge's identifier of an item: "tolvo_" and the URL-safe Base64,
// without fill, of "d:" or "f:" and the path.
std::string item_id(const std::string& path, bool folder) {
  std::string out = "tolvo_";
  for (char c : platform::fileprovider::base64EncodedString((folder ? "d:" : "f:") + path)) {
    if (c != '=') out += c == '+' ? '-' : (c == '/' ? '_' : c);
  }
  return out;
}

}  // namespace

// Ends the bench before anything runs; nothing to clean up yet beyond what
// main's objects hold.
int usage_error(const std::string& what) {
  std::fprintf(stderr, "bench_extension: %s\n", what.c_str());
  return 2;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::size_t objects = 10000, files = 100, file_kib = 16;
  int rounds = 5;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    const auto value = i + 1 < argc ? common::parse_u64_decimal(argv[i + 1]) : std::nullopt;
    if (!value) return usage_error("usage: bench_extension [--objects N] [--files N] [--file-kib N] [--rounds N]");
    if (flag == "--objects") {
      objects = *value;
    } else if (flag == "--files") {
      files = *value;
    } else if (flag == "--file-kib") {
      file_kib = *value;
    } else if (flag == "--rounds") {
      rounds = static_cast<int>(std::min<std::uint64_t>(*value, 1000));
    } else {
      return usage_error("unknown option " + flag);
    }
  }
  if (rounds < 1 || objects < 1 || files < 1) return usage_error("nothing to measure");
  tolvo::bench::stop_on_signals();
  // A host that ends before reading its requests is a failed run, not the end
  // of the bench. (Its children start with every signal at its default:
  // common::ChildProcess sees to it.)
  std::signal(SIGPIPE, SIG_IGN);

  auto bed = test_support::S3TestBed::start({.buckets = {kBucket}});
  if (!bed) return usage_error("test bed: " + bed.error().message);
  std::printf("%zu objects, %zu files of %zu KiB, %d rounds; peer rclone\n%s\n", objects, files, file_kib, rounds,
              tolvo::bench::bed_banner(*bed).c_str());

  std::fprintf(stderr, "seeding %zu objects and %zu files of %zu KiB...\n", objects, files, file_kib);
  std::vector<std::string> contents(files);
  {
    std::mt19937_64 random(42);
    for (auto& c : contents) {
      c.resize(file_kib * 1024);
      for (auto& ch : c) ch = static_cast<char>(random());
    }
    const std::size_t failures = put_in_parallel(objects + files, [&](std::size_t i) -> bool {
      char name[64];
      if (i < objects) {
        std::snprintf(name, sizeof name, "big/clip-%05zu.mov", i);
        return static_cast<bool>(bed->put_object(kBucket, name, "x"));
      }
      std::snprintf(name, sizeof name, "small/f-%03zu.bin", i - objects);
      return static_cast<bool>(bed->put_object(kBucket, name, contents[i - objects]));
    });
    if (failures != 0) return usage_error("seeding failed for " + std::to_string(failures) + " objects");
  }

  test_support::TempDir work;
  const std::string config = tolvo::extension::test::bed_config(*bed, kBucket);

  // A home of its own per host run (cold) or reused (warm); the configuration
  // in its App Group container, as the host application leaves it.
  auto host_env = [&](const fs::path& home) {
    const fs::path group = home / "Library" / "Group Containers" / "QM7ZX2RLT4.group.com.tolvo.fileprovider";
    fs::create_directories(group);
    std::ofstream(group / "config.json") << config;
    std::vector<std::string> env = {"HOME=" + home.string(), "TOLVO_PLUGIN_LOG_PATH=" + (home / "plugin.log").string(),
                                    "TOLVO_EXTRA_CA_FILE=" + bed->ca_file().string(),
                                    // The warm run must find the listing the cold run cached.
                                    "TOLVO_FILEPROVIDER_DIR_CACHE_TTL_SECS=3600", "PATH=/usr/bin:/bin"};
    for (auto& entry : test_support::bridge_child_environment()) env.push_back(std::move(entry));
    return env;
  };
  const std::vector<std::string> rclone_env = tolvo::bench::rclone_environment(*bed, work.path());

  std::vector<std::string> fetches;
  for (std::size_t i = 0; i < files; ++i) {
    char key[64];
    std::snprintf(key, sizeof key, "small/f-%03zu.bin", i);
    fetches.push_back(common::dump_compact(
        common::Json{{"call", "fetch"}, {"id", static_cast<int>(i)}, {"identifier", item_id(key, false)}}));
  }
  const std::string enumerate =
      common::dump_compact(common::Json{{"call", "enumerate_items"}, {"container", item_id("big", true)}, {"id", 1}});

  Series cold, warm, lsjson, fetch, copy;
  std::vector<std::string> failures;
  auto failed = [&](int round, const std::string& what, const std::string& why) {
    failures.push_back("round " + std::to_string(round + 1) + " " + what + ": " + why);
    std::fprintf(stderr, "%s\n", failures.back().c_str());
  };
  for (int r = 0; r < rounds && !tolvo::bench::stop_requested(); ++r) {
    const fs::path home = work / ("home-" + std::to_string(r));
    auto ours_listing = [&] {
      for (auto* into : {&cold, &warm}) {
        std::string why;
        auto run = run_host(host_env(home), {enumerate}, &why);
        if (run) {
          const auto found = run->answers.find(1);
          if (found == run->answers.end() || found->second["ok"] != true) {
            why = "host answered " + (found == run->answers.end() ? std::string("nothing") : found->second.dump());
            run.reset();
          } else if (found->second["result"].size() != objects) {
            why = "host listed " + std::to_string(found->second["result"].size()) + " of " + std::to_string(objects);
            run.reset();
          }
        }
        if (!run) failed(r, into == &cold ? "enumerate cold" : "enumerate warm", why);
        into->add(run ? std::optional<double>(run->seconds) : std::nullopt);
      }
      std::error_code ec;
      fs::remove_all(home, ec);
    };
    auto peer_listing = [&] {
      auto run = tolvo::bench::run_timed(
          {.argv = {"rclone", "lsjson", "bed:bench/big", "--use-server-modtime", "--no-mimetype"}, .env = rclone_env},
          std::chrono::minutes(10));
      if (run.seconds) {
        auto listed = common::parse_json(run.out);
        if (!listed || listed->size() != objects) {
          run.why = "rclone listed the wrong number of objects";
          run.seconds.reset();
        }
      }
      if (!run.seconds) failed(r, "rclone lsjson", run.why);
      lsjson.add(run.seconds);
    };
    auto ours_fetch = [&] {
      const fs::path fetch_home = work / ("fetch-" + std::to_string(r));
      std::string why;
      auto run = run_host(host_env(fetch_home), fetches, &why);
      for (std::size_t i = 0; run && i < files; ++i) {
        const auto it = run->answers.find(static_cast<int>(i));
        if (it == run->answers.end() || it->second["ok"] != true) {
          why = "fetch " + std::to_string(i) + " failed";
          run.reset();
        } else if (read_all(it->second["result"]["path"].get<std::string>()) != contents[i]) {
          why = "fetched file " + std::to_string(i) + " differs from the object";
          run.reset();
        }
      }
      if (!run) failed(r, "fetch", why);
      fetch.add(run ? std::optional<double>(run->seconds) : std::nullopt);
      std::error_code ec;
      fs::remove_all(fetch_home, ec);
    };
    auto peer_copy = [&] {
      const fs::path into = work / ("rclone-" + std::to_string(r));
      auto run = tolvo::bench::run_timed({.argv = {"rclone", "copy", "bed:bench/small", into.string(), "--transfers",
                                                   std::to_string(files), "--checkers", std::to_string(files)},
                                          .env = rclone_env},
                                         std::chrono::minutes(10));
      for (std::size_t i = 0; run.seconds && i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f-%03zu.bin", i);
        if (read_all(into / name) != contents[i]) {
          run.why = "rclone's copy " + std::string(name) + " differs";
          run.seconds.reset();
        }
      }
      if (!run.seconds) failed(r, "rclone copy", run.why);
      copy.add(run.seconds);
      std::error_code ec;
      fs::remove_all(into, ec);
    };
    if (r % 2 == 0) {
      ours_listing();
      peer_listing();
      ours_fetch();
      peer_copy();
    } else {
      peer_listing();
      ours_listing();
      peer_copy();
      ours_fetch();
    }
    using tolvo::bench::seconds_text;
    std::printf("round %d: enumerate cold %s, warm %s, rclone lsjson %s; fetch %zu %s, rclone copy %s\n", r + 1,
                seconds_text(cold.last()).c_str(), seconds_text(warm.last()).c_str(),
                seconds_text(lsjson.last()).c_str(), files, seconds_text(fetch.last()).c_str(),
                seconds_text(copy.last()).c_str());
  }

  using tolvo::bench::failures_text;
  using tolvo::bench::ratio_spread;
  using tolvo::bench::spread_text;
  auto show = [](const std::string& what, const Series& v) {
    std::printf("  %-34s %s s%s\n", what.c_str(), spread_text(v.spread()).c_str(), failures_text(v).c_str());
  };
  std::printf(
      "\nmedian (lowest-highest) of %d interleaved rounds, whole program runs; ratios are medians of the "
      "per-round ratios\n",
      rounds);
  std::printf("enumerate a folder of %zu objects\n", objects);
  show("host, cold cache", cold);
  show("host, warm cache", warm);
  show("rclone lsjson", lsjson);
  std::printf("  host cold / rclone = %s, host warm / rclone = %s\n",
              spread_text(ratio_spread(cold, lsjson), 2).c_str(), spread_text(ratio_spread(warm, lsjson), 2).c_str());
  std::printf("fetch %zu files of %zu KiB at once, all intact\n", files, file_kib);
  show("host", fetch);
  show("rclone copy --transfers " + std::to_string(files), copy);
  const Spread f = ratio_spread(fetch, copy);
  std::printf("  host / rclone = %s (target <= 1.5: %s)\n", spread_text(f, 2).c_str(),
              f.count > 0 && f.median <= 1.5 ? "met" : "MISSED");
  if (!failures.empty()) {
    std::printf("%zu runs failed and are left out:\n", failures.size());
    for (const auto& line : failures) std::printf("  %s\n", line.c_str());
  }
  return failures.empty() ? 0 : 1;
}
