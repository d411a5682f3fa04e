// Listing a folder of many objects through list_items, cold (from the bucket,
// with an empty cache) and warm (from the cache), beside aws-cli
// ("aws s3api list-objects-v2") and rclone ("rclone lsjson") listing the same
// folder of the same loopback bucket in the same run; then the cost of one
// request signature (Google Benchmark).
//
//   bench_bridge [--objects 10000] [--rounds 5] [benchmark flags...]
//
// Targets: cold no slower than the fastest peer; warm at least 20 x faster
// than cold; one signature under 5 us. Exits 1 when a target is missed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "bridge/src/core/environment.h"
#include "bridge/src/sigv4/signer.h"
#include "common/child_process.h"
#include "common/http_client.h"
#include "common/json.h"
#include "tests/support/s3_test_bed.h"
#include "tests/support/temp_dir.h"
#include "bench/support/bench_support.h"

namespace {

using tolvo::bench::median;
using tolvo::bench::put_in_parallel;

using namespace tolvo;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Lists through the C interface; returns the seconds the call took (the
// caller's own reading of the answer is not counted) and the child count.
std::pair<double, std::size_t> list_once(const std::string& folder) {
  const auto start = Clock::now();
  char* text = list_items(folder.c_str());
  const double t = since(start);
  auto parsed = common::parse_json(text);
  tolvo_fileprovider_string_free(text);
  if (!parsed || !(*parsed)["ok"].get<bool>()) {
    std::fprintf(stderr, "list_items failed: %s\n", parsed ? parsed->dump().c_str() : "unreadable");
    std::exit(2);
  }
  return {t, (*parsed)["result"].size()};
}

// Runs a peer's command and returns its wall time; exits on failure.
double run_peer(const char* label, common::ProcessSpec spec, std::size_t expect_min_bytes) {
  const auto start = Clock::now();
  auto run = common::run_and_capture(std::move(spec), {.timeout = std::chrono::minutes(5)});
  const double t = since(start);
  if (!run || !run->status.success() || run->out.size() < expect_min_bytes) {
    std::fprintf(stderr, "%s failed: %s\n", label, run ? run->err.c_str() : run.error().message.c_str());
    std::exit(2);
  }
  return t;
}

double g_sign_ns = 0;

class SignRecorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.benchmark_name() == "BM_SignListingRequest") g_sign_ns = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void BM_SignListingRequest(benchmark::State& state) {
  const bridge::sigv4::QueryPairs query = {{"delimiter", "/"},
                                           {"list-type", "2"},
                                           {"prefix", "photos/2024/"},
                                           {"continuation-token", "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="}};
  const bridge::sigv4::HeaderMap headers;
  const std::string payload = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const bridge::sigv4::SigningRequest request{"GET", "media.s3.eu-west-1.example.com", "/", &query, payload, &headers};
  const bridge::sigv4::SigningCredentials creds{"eu-west-1", "AKIAIOSFODNN7EXAMPLE",
                                                "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  for (auto _ : state) {
    auto signed_headers = bridge::sigv4::sign_request_at(request, creds, 1706745599);
    benchmark::DoNotOptimize(signed_headers);
  }
}
BENCHMARK(BM_SignListingRequest);

void BM_SignUploadRequest(benchmark::State& state) {
  const bridge::sigv4::QueryPairs query;
  const bridge::sigv4::HeaderMap headers = {{"content-type", "video/quicktime"},
                                            {"x-amz-meta-originalfilename", "Interview take 3.mov"},
                                            {"x-amz-meta-sha256", std::string(64, 'a')}};
  const std::string payload(64, 'b');
  const bridge::sigv4::SigningRequest request{
      "PUT", "media.s3.eu-west-1.example.com", "/projects/2024/Interview%20take%203.mov", &query, payload, &headers};
  const bridge::sigv4::SigningCredentials creds{"eu-west-1", "AKIAIOSFODNN7EXAMPLE",
                                                "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  for (auto _ : state) {
    auto signed_headers = bridge::sigv4::sign_request_at(request, creds, 1706745599);
    benchmark::DoNotOptimize(signed_headers);
  }
}
BENCHMARK(BM_SignUploadRequest);

}  // namespace

int main(int argc, char** argv) {
  std::size_t objects = 10000;
  int rounds = 5;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--objects") == 0 && i + 1 < argc) {
      objects = std::stoul(argv[++i]);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::stoi(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }

  auto bed = test_support::S3TestBed::start({.buckets = {"bench"}});
  if (!bed) {
    std::fprintf(stderr, "test bed: %s\n", bed.error().message.c_str());
    return 2;
  }
  // Before the first request builds the storage agent.
  (void)bridge::core::env_write(common::kExtraCaFileEnv, bed->ca_file().string());

  std::fprintf(stderr, "seeding %zu objects...\n", objects);
  const auto seed_start = Clock::now();
  {
    const std::size_t failures = put_in_parallel(objects, [&](std::size_t i) -> bool {
      char name[64];
      std::snprintf(name, sizeof name, "big/clip-%05zu.mov", i);
      return static_cast<bool>(bed->put_object("bench", name, "x"));
    });
    if (failures != 0) {
      std::fprintf(stderr, "seeding failed for %zu objects\n", failures);
      return 2;
    }
  }
  std::fprintf(stderr, "seeded in %.1f s\n", since(seed_start));

  common::Json config;
  config["domain"] = bed->domain();
  config["region"] = bed->region();
  config["access_key"] = bed->access_key();
  config["secret_key"] = bed->secret_key();
  config["bucket"] = "bench";
  (void)bridge::core::env_write("TOLVO_FILEPROVIDER_CONFIG_JSON", common::dump_compact(config));
  (void)bridge::core::env_write("TOLVO_FILEPROVIDER_DIR_CACHE_TTL_SECS", "3600");

  test_support::TempDir work;
  std::vector<std::string> peer_env = {
      "AWS_ACCESS_KEY_ID=" + bed->access_key(), "AWS_SECRET_ACCESS_KEY=" + bed->secret_key(),
      "AWS_DEFAULT_REGION=" + bed->region(),    "AWS_CONFIG_FILE=/dev/null",
      "AWS_SHARED_CREDENTIALS_FILE=/dev/null",
      "HOME=" + work.path().string(),           "RCLONE_CONFIG=/dev/null",
      "RCLONE_CONFIG_BED_TYPE=s3",              "RCLONE_CONFIG_BED_PROVIDER=Other",
      "RCLONE_CONFIG_BED_ACCESS_KEY_ID=" + bed->access_key(),
      "RCLONE_CONFIG_BED_SECRET_ACCESS_KEY=" + bed->secret_key(),
      "RCLONE_CONFIG_BED_REGION=" + bed->region(),
      "RCLONE_CONFIG_BED_ENDPOINT=" + bed->endpoint(),
      "RCLONE_CONFIG_BED_FORCE_PATH_STYLE=true",
      "RCLONE_CONFIG_BED_LIST_VERSION=2"};
  if (auto path = bridge::core::env_read("PATH")) peer_env.push_back("PATH=" + *path);

  std::vector<double> cold, warm, aws, rclone;
  for (int r = 0; r < rounds; ++r) {
    // Alternate who goes first so that no one always meets a warmer server.
    const std::string container = (work.path() / ("group-" + std::to_string(r))).string();
    (void)bridge::core::env_write("TOLVO_FILEPROVIDER_GROUP_CONTAINER", container);
    auto measure_ours = [&] {
      const auto [t, n] = list_once("big");
      cold.push_back(t);
      if (n != objects) {
        std::fprintf(stderr, "listed %zu children, expected %zu\n", n, objects);
        std::exit(2);
      }
      for (int w = 0; w < 5; ++w) warm.push_back(list_once("big").first);
    };
    auto measure_peers = [&] {
      common::ProcessSpec a;
      a.argv = {"aws", "s3api", "list-objects-v2", "--bucket", "bench", "--prefix", "big/", "--delimiter", "/",
                "--endpoint-url", bed->endpoint(), "--output", "json"};
      a.env = peer_env;
      // Only aws-cli gets the CA through the environment: rclone's SDK refuses
      // AWS_CA_BUNDLE beside its own transport and takes --ca-cert instead.
      a.env->push_back("AWS_CA_BUNDLE=" + bed->ca_file().string());
      aws.push_back(run_peer("aws", a, objects * 20));
      common::ProcessSpec c;
      c.argv = {"rclone", "lsjson", "bed:bench/big", "--ca-cert", bed->ca_file().string(),
                "--use-server-modtime", "--no-mimetype"};
      c.env = peer_env;
      rclone.push_back(run_peer("rclone", c, objects * 20));
    };
    if (r % 2 == 0) {
      measure_ours();
      measure_peers();
    } else {
      measure_peers();
      measure_ours();
    }
    std::printf("round %d: cold %.3f s, warm %.4f s, aws %.3f s, rclone %.3f s\n", r + 1, cold.back(),
                warm.back(), aws.back(), rclone.back());
  }

  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  SignRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double c = median(cold), w = median(warm), a = median(aws), rc = median(rclone);
  const double fastest_peer = std::min(a, rc);
  std::printf("\nlisting %zu objects (medians of %d rounds)\n", objects, rounds);
  std::printf("  list_items cold    %8.3f s\n", c);
  std::printf("  list_items warm    %8.4f s   cold / warm = %.1f x (target >= 20)\n", w, c / w);
  std::printf("  aws s3api          %8.3f s   cold / aws = %.2f\n", a, c / a);
  std::printf("  rclone lsjson      %8.3f s   cold / rclone = %.2f (target: cold <= fastest peer)\n", rc, c / rc);
  std::printf("one signature        %8.2f us (target < 5)\n", g_sign_ns / 1000.0);

  const bool ok = c <= fastest_peer && c / w >= 20 && g_sign_ns > 0 && g_sign_ns < 5000;
  std::printf("%s\n", ok ? "all targets met" : "TARGET MISSED");
  return ok ? 0 : 1;
}
