// Listing a folder of many objects through list_items, cold (from the bucket,
// with an empty cache) and warm (from the cache), beside aws-cli
// ("aws s3api list-objects-v2") and rclone ("rclone lsjson") listing the same
// folder of the same loopback bucket in the same run; then the cost of one
// request signature, and of one call's use of the cache database with the
// process's idle connection kept beside it against a connection per call
// alone (Google Benchmark).
//
//   bench_bridge [--objects 10000] [--rounds 5] [benchmark flags...]
//
// Rounds interleave the two sides (who goes first alternates); each round has
// a fresh App Group container, so its first listing is cold. Ratios are the
// medians of the per-round ratios, with the lowest and highest round; a failed
// run is reported and left out. aws-cli is Debian's (bench/support/peers.h).
//
// Targets: cold no slower than the fastest peer; warm at least 20 x faster
// than cold; one signature under 5 us; a call's cache use with the idle
// connection at least 5 x cheaper than with a connection alone. Exits 1 when
// a target is missed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bed_rounds.h"
#include "bench/support/bench_support.h"
#include "bench/support/peers.h"
#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "bridge/src/cache/metadata_store.h"
#include "bridge/src/core/environment.h"
#include "bridge/src/items/item_meta.h"
#include "bridge/src/sigv4/signer.h"
#include "common/child_process.h"
#include "common/http_client.h"
#include "common/json.h"
#include "tests/support/s3_test_bed.h"
#include "tests/support/temp_dir.h"

namespace {

using tolvo::bench::put_in_parallel;
using tolvo::bench::Series;
using tolvo::bench::Spread;

using namespace tolvo;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Lists through the C interface: the seconds the call took (the caller's own
// reading of the answer is not counted), or nothing when it failed or did not
// list every object.
std::optional<double> list_once(const std::string& folder, std::size_t expected) {
  const auto start = Clock::now();
  char* text = list_items(folder.c_str());
  const double t = since(start);
  auto parsed = common::parse_json(text);
  tolvo_fileprovider_string_free(text);
  if (!parsed || !(*parsed)["ok"].get<bool>()) {
    std::fprintf(stderr, "list_items failed: %s\n", parsed ? parsed->dump().c_str() : "unreadable");
    return std::nullopt;
  }
  if ((*parsed)["result"].size() != expected) {
    std::fprintf(stderr, "list_items listed %zu children, expected %zu\n", (*parsed)["result"].size(), expected);
    return std::nullopt;
  }
  return t;
}

// A peer's run: its wall time, or nothing when it failed or printed too little
// to hold the listing.
std::optional<double> run_peer(const char* label, common::ProcessSpec spec, std::size_t expect_min_bytes) {
  auto run = tolvo::bench::run_timed(std::move(spec), std::chrono::minutes(5));
  if (run.seconds && run.out.size() < expect_min_bytes) {
    run.why = "printed " + std::to_string(run.out.size()) + " bytes, too few for the listing";
    run.seconds.reset();
  }
  if (!run.seconds) std::fprintf(stderr, "%s failed: %s\n", label, run.why.c_str());
  return run.seconds;
}

double g_sign_ns = 0;
double g_cache_idle_ns = 0;
double g_cache_alone_ns = 0;

class SignRecorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.benchmark_name() == "BM_SignListingRequest") g_sign_ns = r.GetAdjustedRealTime();
      if (r.benchmark_name() == "BM_CacheCallWithIdleConnection") g_cache_idle_ns = r.GetAdjustedRealTime();
      if (r.benchmark_name() == "BM_CacheCallConnectionAlone") g_cache_alone_ns = r.GetAdjustedRealTime();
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

// What a stat_item does with the cache: a look-up and an upsert of one row.
void cache_call(bridge::cache::Database& db, std::int64_t now) {
  const auto item = bridge::items::build_item("dir/item.txt", 1, false, std::string("e"), 1);
  benchmark::DoNotOptimize(bridge::cache::get_cached_item(db, item.path, 20, now));
  (void)bridge::cache::upsert_item(db, item, now);
}

// The bridge's way: a connection per call, opened beside the idle one the
// process keeps, so that a call's close never folds and syncs the log.
void BM_CacheCallWithIdleConnection(benchmark::State& state) {
  test_support::TempDir dir;
  (void)bridge::core::env_write("TOLVO_FILEPROVIDER_GROUP_CONTAINER", (dir.path() / "group").string());
  std::int64_t now = 0;
  for (auto _ : state) {
    auto db = bridge::cache::open_cache_db_best_effort();
    if (!db) {
      state.SkipWithError("the cache database did not open");
      break;
    }
    cache_call(*db, ++now);
  }
}
BENCHMARK(BM_CacheCallWithIdleConnection);

// The same with a connection per call and nothing beside it: each close is
// the file's last.
void BM_CacheCallConnectionAlone(benchmark::State& state) {
  test_support::TempDir dir;
  const auto file = dir.path() / "metadata.sqlite";
  std::int64_t now = 0;
  for (auto _ : state) {
    auto db = bridge::cache::open_cache_db_at(file);
    if (!db) {
      state.SkipWithError("the cache database did not open");
      break;
    }
    cache_call(*db, ++now);
  }
}
BENCHMARK(BM_CacheCallConnectionAlone);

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

  tolvo::bench::stop_on_signals();
  auto aws = tolvo::bench::aws_cli();
  if (!aws) {
    std::fprintf(stderr, "%s\n", aws.error().message.c_str());
    return 2;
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
  const auto aws_env = tolvo::bench::aws_environment(*bed, work.path());
  const auto rclone_env = tolvo::bench::rclone_environment(*bed, work.path());
  std::printf("listing %zu objects, %d rounds; peers %s and rclone lsjson\n%s\n", objects, rounds,
              tolvo::bench::aws_cli_version(*aws).c_str(), tolvo::bench::bed_banner(*bed).c_str());

  Series cold, warm, by_aws, by_rclone;
  for (int r = 0; r < rounds && !tolvo::bench::stop_requested(); ++r) {
    // Alternate who goes first so that no one always meets a warmer server.
    const std::string container = (work.path() / ("group-" + std::to_string(r))).string();
    (void)bridge::core::env_write("TOLVO_FILEPROVIDER_GROUP_CONTAINER", container);
    auto measure_ours = [&] {
      cold.add(list_once("big", objects));
      // The warm figure of a round: the median of five listings from the cache.
      std::vector<double> again;
      for (int w = 0; w < 5 && cold.last(); ++w) {
        if (auto t = list_once("big", objects)) again.push_back(*t);
      }
      warm.add(again.empty() ? std::nullopt : std::optional<double>(tolvo::bench::median(again)));
    };
    auto measure_peers = [&] {
      common::ProcessSpec a;
      a.argv = *aws;
      a.argv.insert(a.argv.end(), {"s3api", "list-objects-v2", "--bucket", "bench", "--prefix", "big/", "--delimiter",
                                   "/", "--endpoint-url", bed->endpoint(), "--output", "json"});
      a.env = aws_env;
      by_aws.add(run_peer("aws", a, objects * 20));
      common::ProcessSpec c;
      c.argv = {"rclone", "lsjson", "bed:bench/big", "--use-server-modtime", "--no-mimetype"};
      c.env = rclone_env;
      by_rclone.add(run_peer("rclone", c, objects * 20));
    };
    if (r % 2 == 0) {
      measure_ours();
      measure_peers();
    } else {
      measure_peers();
      measure_ours();
    }
    using tolvo::bench::seconds_text;
    std::printf("round %d: cold %s, warm %s, aws %s, rclone %s\n", r + 1, seconds_text(cold.last()).c_str(),
                seconds_text(warm.last()).c_str(), seconds_text(by_aws.last()).c_str(),
                seconds_text(by_rclone.last()).c_str());
  }

  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  SignRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  using tolvo::bench::failures_text;
  using tolvo::bench::ratio_spread;
  using tolvo::bench::spread_text;
  const Spread vs_aws = ratio_spread(cold, by_aws), vs_rclone = ratio_spread(cold, by_rclone);
  const Spread cold_over_warm = ratio_spread(cold, warm);
  std::printf(
      "\nlisting %zu objects, %d rounds: seconds, median (lowest-highest); ratios are medians of the "
      "per-round ratios\n",
      objects, rounds);
  std::printf("  list_items cold    %s%s\n", spread_text(cold.spread()).c_str(), failures_text(cold).c_str());
  std::printf("  list_items warm    %s%s   cold / warm = %s (target >= 20)\n", spread_text(warm.spread(), 4).c_str(),
              failures_text(warm).c_str(), spread_text(cold_over_warm, 1).c_str());
  std::printf("  aws s3api          %s%s   cold / aws = %s\n", spread_text(by_aws.spread()).c_str(),
              failures_text(by_aws).c_str(), spread_text(vs_aws, 2).c_str());
  std::printf("  rclone lsjson      %s%s   cold / rclone = %s\n", spread_text(by_rclone.spread()).c_str(),
              failures_text(by_rclone).c_str(), spread_text(vs_rclone, 2).c_str());
  std::printf("one signature        %8.2f us (target < 5)\n", g_sign_ns / 1000.0);
  const double cache_ratio = g_cache_idle_ns > 0 ? g_cache_alone_ns / g_cache_idle_ns : 0;
  std::printf(
      "cache use of a call  %8.1f us with the idle connection, %8.1f us with a connection alone: "
      "%.1f x (target >= 5)\n",
      g_cache_idle_ns / 1000.0, g_cache_alone_ns / 1000.0, cache_ratio);

  // Cold no slower than the faster peer: the per-round ratio against it.
  const bool aws_faster = by_aws.spread().median < by_rclone.spread().median;
  const Spread vs_fastest = aws_faster ? vs_aws : vs_rclone;
  const bool ok = vs_fastest.count > 0 && vs_fastest.median <= 1.0 && cold_over_warm.count > 0 &&
                  cold_over_warm.median >= 20 && g_sign_ns > 0 && g_sign_ns < 5000 && cache_ratio >= 5;
  std::printf("target cold / fastest peer (%s) <= 1.0: %s\n", aws_faster ? "aws" : "rclone",
              spread_text(vs_fastest, 2).c_str());
  std::printf("%s\n", ok ? "all targets met" : "TARGET MISSED");
  return ok ? 0 : 1;
}
