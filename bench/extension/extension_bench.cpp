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
// the report gives the median with the lowest and highest round. Exits 2 when
// a run fails or a listing or copy is wrong.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

#include "common/child_process.h"
#include "common/json.h"
#include "platform/fileprovider/base64.h"
#include "tests/extension/bed_config.h"
#include "tests/support/address_lookups.h"
#include "tests/support/s3_test_bed.h"
#include "tests/support/temp_dir.h"
#include "bench/support/bench_support.h"

namespace {

using tolvo::bench::Spread;
using tolvo::bench::spread;
using tolvo::bench::put_in_parallel;

using namespace tolvo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr char kBucket[] = "bench";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_extension: %s\n", what.c_str());
  std::exit(2);
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One host run: every request line written at once, standard input closed,
// standard output read to its end. Returns the answers by id and the wall time.
struct HostRun {
  double seconds = 0;
  std::map<int, common::Json> answers;
};

HostRun run_host(const std::vector<std::string>& env, const std::vector<std::string>& requests) {
  common::ProcessSpec spec;
  spec.argv = {TOLVO_HOST_PATH};
  spec.env = env;
  spec.in = common::StdStream::kPipe;
  spec.err = common::StdStream::kNull;  // the unified log
  const auto start = Clock::now();
  auto child = common::ChildProcess::start(spec);
  if (!child) fail("host did not start: " + child.error().message);
  std::string out;
  std::thread reader([&] {
    char buffer[1 << 16];
    for (ssize_t n; (n = ::read(child->stdout_fd(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  });
  std::string input;
  for (const auto& r : requests) input += r + "\n";
  for (std::size_t at = 0; at < input.size();) {
    const ssize_t n = ::write(child->stdin_fd(), input.data() + at, input.size() - at);
    if (n <= 0) fail("cannot write to the host");
    at += static_cast<std::size_t>(n);
  }
  child->close_stdin();
  auto status = child->wait();
  reader.join();
  HostRun run;
  run.seconds = since(start);
  if (!status || !status->success()) fail("host did not exit 0");
  std::size_t from = 0;
  for (std::size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
    auto line = common::parse_json(std::string_view(out).substr(from, nl - from));
    if (!line) fail("host wrote a line that is not JSON");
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

double run_peer(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* out = nullptr) {
  common::ProcessSpec spec;
  spec.argv = argv;
  spec.env = env;
  const auto start = Clock::now();
  auto run = common::run_and_capture(spec, {.timeout = std::chrono::minutes(10)});
  const double t = since(start);
  if (!run || !run->status.success()) fail(argv[0] + " " + argv[1] + " failed: " + (run ? run->err : run.error().message));
  if (out != nullptr) *out = std::move(run->out);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t objects = 10000, files = 100, file_kib = 16;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::size_t value = std::stoul(argv[i + 1]);
    if (flag == "--objects") {
      objects = value;
    } else if (flag == "--files") {
      files = value;
    } else if (flag == "--file-kib") {
      file_kib = value;
    } else if (flag == "--rounds") {
      rounds = static_cast<int>(value);
    } else {
      fail("unknown option " + flag);
    }
  }
  if (rounds < 1 || objects < 1 || files < 1) fail("nothing to measure");

  auto bed = test_support::S3TestBed::start({.buckets = {kBucket}});
  if (!bed) fail("test bed: " + bed.error().message);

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
    if (failures != 0) fail("seeding failed for " + std::to_string(failures) + " objects");
  }

  test_support::TempDir work;
  const std::string config = tolvo::extension::test::bed_config(*bed, kBucket);
  const std::string path_env = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");

  // A home of its own per host run (cold) or reused (warm); the configuration
  // in its App Group container, as the host application leaves it.
  auto host_env = [&](const fs::path& home) {
    const fs::path group = home / "Library" / "Group Containers" / "QM7ZX2RLT4.group.com.tolvo.fileprovider";
    fs::create_directories(group);
    std::ofstream(group / "config.json") << config;
    std::vector<std::string> env = {"HOME=" + home.string(), "TOLVO_PLUGIN_LOG_PATH=" + (home / "plugin.log").string(),
                                    "TOLVO_EXTRA_CA_FILE=" + bed->ca_file().string(),
                                    // The warm run must find the listing the cold run cached.
                                    "TOLVO_FILEPROVIDER_DIR_CACHE_TTL_SECS=3600", path_env};
    for (auto& entry : test_support::bridge_child_environment()) env.push_back(std::move(entry));
    return env;
  };
  // rclone 1.60 refuses AWS_CA_BUNDLE; it takes the test CA through SSL_CERT_FILE.
  const std::vector<std::string> rclone_env = {
      "HOME=" + work.path().string(), "RCLONE_CONFIG=/dev/null", "SSL_CERT_FILE=" + bed->ca_file().string(),
      "RCLONE_CONFIG_BED_TYPE=s3", "RCLONE_CONFIG_BED_PROVIDER=Other",
      "RCLONE_CONFIG_BED_ACCESS_KEY_ID=" + bed->access_key(),
      "RCLONE_CONFIG_BED_SECRET_ACCESS_KEY=" + bed->secret_key(), "RCLONE_CONFIG_BED_REGION=" + bed->region(),
      "RCLONE_CONFIG_BED_ENDPOINT=" + bed->endpoint(), "RCLONE_CONFIG_BED_FORCE_PATH_STYLE=true",
      "RCLONE_CONFIG_BED_LIST_VERSION=2", path_env};

  std::vector<std::string> fetches;
  for (std::size_t i = 0; i < files; ++i) {
    char key[64];
    std::snprintf(key, sizeof key, "small/f-%03zu.bin", i);
    fetches.push_back(common::dump_compact(
        common::Json{{"call", "fetch"}, {"id", static_cast<int>(i)}, {"identifier", item_id(key, false)}}));
  }
  const std::string enumerate =
      common::dump_compact(common::Json{{"call", "enumerate_items"}, {"container", item_id("big", true)}, {"id", 1}});

  std::vector<double> cold, warm, lsjson, fetch, copy;
  for (int r = 0; r < rounds; ++r) {
    const fs::path home = work.path() / ("home-" + std::to_string(r));
    auto ours_listing = [&] {
      for (auto* into : {&cold, &warm}) {
        const HostRun run = run_host(host_env(home), {enumerate});
        const auto& answer = run.answers.at(1);
        if (answer["ok"] != true || answer["result"].size() != objects) {
          fail("host listed " + (answer["ok"] == true ? std::to_string(answer["result"].size()) : answer.dump()) +
               " of " + std::to_string(objects));
        }
        into->push_back(run.seconds);
      }
    };
    auto peer_listing = [&] {
      std::string out;
      lsjson.push_back(run_peer({"rclone", "lsjson", "bed:bench/big", "--use-server-modtime", "--no-mimetype"},
                                rclone_env, &out));
      auto listed = common::parse_json(out);
      if (!listed || listed->size() != objects) fail("rclone listed the wrong number of objects");
    };
    auto ours_fetch = [&] {
      const fs::path fetch_home = work.path() / ("fetch-" + std::to_string(r));
      const HostRun run = run_host(host_env(fetch_home), fetches);
      for (std::size_t i = 0; i < files; ++i) {
        const auto it = run.answers.find(static_cast<int>(i));
        if (it == run.answers.end() || it->second["ok"] != true) fail("fetch " + std::to_string(i) + " failed");
        if (read_all(it->second["result"]["path"].get<std::string>()) != contents[i]) {
          fail("fetched file " + std::to_string(i) + " differs from the object");
        }
      }
      fetch.push_back(run.seconds);
    };
    auto peer_copy = [&] {
      const fs::path into = work.path() / ("rclone-" + std::to_string(r));
      copy.push_back(run_peer({"rclone", "copy", "bed:bench/small", into.string(), "--transfers",
                               std::to_string(files), "--checkers", std::to_string(files)},
                              rclone_env));
      for (std::size_t i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f-%03zu.bin", i);
        if (read_all(into / name) != contents[i]) fail("rclone's copy " + std::string(name) + " differs");
      }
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
    std::printf("round %d: enumerate cold %.3f s, warm %.3f s, rclone lsjson %.3f s; fetch %zu %.3f s, rclone copy %.3f s\n",
                r + 1, cold.back(), warm.back(), lsjson.back(), files, fetch.back(), copy.back());
    std::fflush(stdout);
  }

  auto show = [](const std::string& what, const std::vector<double>& v) {
    const Spread s = spread(v);
    std::printf("  %-34s %8.3f s  (lowest %.3f, highest %.3f)\n", what.c_str(), s.median, s.low, s.high);
    return s.median;
  };
  std::printf("\nmedians of %d interleaved rounds, whole program runs\n", rounds);
  std::printf("enumerate a folder of %zu objects\n", objects);
  const double c = show("host, cold cache", cold);
  const double w = show("host, warm cache", warm);
  const double l = show("rclone lsjson", lsjson);
  std::printf("  host cold / rclone = %.2f, host warm / rclone = %.2f\n", c / l, w / l);
  std::printf("fetch %zu files of %zu KiB at once, all intact\n", files, file_kib);
  const double f = show("host", fetch);
  const double k = show("rclone copy --transfers " + std::to_string(files), copy);
  std::printf("  host / rclone = %.2f\n", f / k);
  return 0;
}
