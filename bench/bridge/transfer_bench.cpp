// Moving one big file through the bridge's exports (upload_object in parts,
// download_object), each call in a process of its own, beside "aws s3 cp" and
// "rclone copyto" moving the same file to and from the same loopback bucket
// in the same run; rounds interleaved, the order rotated each round.
//
//   bench_bridge_transfer [--mib 1024] [--rounds 3] [--directions up,down]
//
// Every download is a download: all sides fetch the same object, which the
// bench put there itself (nobody's upload left a copy anywhere), into a
// destination removed before the run; ours starts with a fresh App Group
// container, so nothing comes from its cache of downloaded copies (the bed
// must have seen our GET), and rclone runs with --ignore-times. Each upload
// goes to a key of its own, removed again after the run; each round ends
// with the bucket brought back to the seeded object (whatever a failed run
// left, unfinished uploads too, is removed) and says so, with the bed's
// memory. A failed run is reported and left out; the run goes on.
//
// Reports the median of the per-round time ratios ours / peer with the lowest
// and highest round, the throughputs, and the peak RSS of our processes.
// Targets: upload no slower than aws-cli, download no slower than rclone
// (medians of the per-round ratios), peak RSS of the upload under 96 MiB.
// Exits 1 when a target is missed or cannot be judged.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/support/bed_rounds.h"
#include "bench/support/bench_support.h"
#include "bench/support/peers.h"
#include "common/child_process.h"
#include "common/json.h"
#include "common/text.h"
#include "tests/support/address_lookups.h"
#include "tests/support/s3_test_bed.h"
#include "tests/support/temp_dir.h"

namespace {

using tolvo::bench::Series;
using tolvo::bench::Spread;

using namespace tolvo;
namespace fs = std::filesystem;

constexpr char kBucket[] = "bench";
constexpr char kSourceKey[] = "source.bin";

void write_pattern(const fs::path& path, std::uint64_t bytes) {
  std::ofstream f(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  std::uint32_t x = 12345;
  for (std::uint64_t done = 0; done < bytes; done += block.size()) {
    for (auto& c : block) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    f.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - done)));
  }
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::string p(1 << 20, '\0'), q(1 << 20, '\0');
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0) {
      return false;
    }
  }
  return x.eof() && y.eof();
}

struct Side {
  Series up, down;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::uint64_t mib = 1024;
  int rounds = 3;
  bool do_up = true, do_down = true;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool has_value = i + 1 < argc;
    if (flag == "--mib" && has_value) {
      mib = common::parse_u64_decimal(argv[++i]).value_or(0);
    } else if (flag == "--rounds" && has_value) {
      rounds = static_cast<int>(std::min<std::uint64_t>(common::parse_u64_decimal(argv[++i]).value_or(0), 1000));
    } else if (flag == "--directions" && has_value) {
      const auto words = tolvo::bench::comma_list(argv[++i]);
      do_up = std::find(words.begin(), words.end(), "up") != words.end();
      do_down = std::find(words.begin(), words.end(), "down") != words.end();
    } else {
      std::fprintf(stderr, "usage: bench_bridge_transfer [--mib N] [--rounds N] [--directions up,down]\n");
      return 2;
    }
  }
  if (mib == 0 || rounds <= 0 || (!do_up && !do_down)) {
    std::fprintf(stderr, "bench_bridge_transfer: nothing to measure\n");
    return 2;
  }
  tolvo::bench::stop_on_signals();

  auto aws = tolvo::bench::aws_cli();
  if (!aws) {
    std::fprintf(stderr, "%s\n", aws.error().message.c_str());
    return 2;
  }
  auto bed = test_support::S3TestBed::start({.buckets = {kBucket}});
  if (!bed) {
    std::fprintf(stderr, "test bed: %s\n", bed.error().message.c_str());
    return 2;
  }
  test_support::TempDir work;
  const fs::path source = work / "source.bin";
  const fs::path down = work / "down.bin";
  const std::uint64_t bytes = mib << 20;
  std::printf("%llu MiB, %d rounds; peers %s and rclone copyto\n%s\n", static_cast<unsigned long long>(mib), rounds,
              tolvo::bench::aws_cli_version(*aws).c_str(), tolvo::bench::bed_banner(*bed).c_str());
  write_pattern(source, bytes);
  if (do_down) {
    if (auto put = bed->put_object_file(kBucket, kSourceKey, source); !put) {
      std::fprintf(stderr, "seeding the download failed: %s\n", put.error().message.c_str());
      return 2;
    }
  }
  const auto seeded = tolvo::bench::SeededBucket::take(*bed, kBucket);
  if (!seeded) {
    std::fprintf(stderr, "listing the seeded bucket failed: %s\n", seeded.error().message.c_str());
    return 2;
  }

  const std::string client = std::string(TOLVO_BENCH_TRANSFER_CLIENT);
  common::Json config{{"domain", bed->domain()},
                      {"region", bed->region()},
                      {"access_key", bed->access_key()},
                      {"secret_key", bed->secret_key()},
                      {"bucket", kBucket}};
  std::vector<std::string> ours_env = {"HOME=" + work.path().string(), "PATH=/usr/bin:/bin",
                                       "TOLVO_EXTRA_CA_FILE=" + bed->ca_file().string(),
                                       "TOLVO_FILEPROVIDER_CONFIG_JSON=" + common::dump_compact(config)};
  for (auto& entry : test_support::bridge_child_environment()) ours_env.push_back(std::move(entry));
  const auto aws_env = tolvo::bench::aws_environment(*bed, work.path());
  const auto rclone_env = tolvo::bench::rclone_environment(*bed, work.path());

  Side ours, by_aws, by_rclone;
  Series rss_up_kib, rss_down_kib;
  std::vector<std::string> failures;
  auto failed = [&](int round, const std::string& what, const std::string& why) {
    failures.push_back("round " + std::to_string(round + 1) + " " + what + ": " + why);
    std::fprintf(stderr, "%s\n", failures.back().c_str());
  };

  // One timed run; the destination of a download is removed before it, and
  // dirty pages are written back after it, outside the clock, so that no run
  // pays for the one before.
  auto run = [&](int round, const std::string& what, std::vector<std::string> command,
                 const std::vector<std::string>& env, std::string* out = nullptr) -> std::optional<double> {
    std::error_code ec;
    fs::remove(down, ec);
    common::ProcessSpec spec;
    spec.argv = std::move(command);
    spec.env = env;
    auto t = tolvo::bench::run_timed(spec);
    ::sync();
    if (!t.seconds) failed(round, what, t.why);
    if (out != nullptr) *out = t.out;
    return t.seconds;
  };
  auto downloaded_whole = [&](int round, const std::string& what, std::optional<double> seconds) {
    if (!seconds) return seconds;
    std::error_code ec;
    if (fs::file_size(down, ec) != bytes || !same_bytes(down, source)) {
      failed(round, what, "the downloaded file differs from the object");
      seconds.reset();
    }
    fs::remove(down, ec);
    return seconds;
  };
  // The client prints "<1 if ok> <peak RSS in KiB>".
  auto rss_of = [](const std::string& out) -> std::optional<double> {
    const auto space = out.find(' ');
    if (space == std::string::npos) return std::nullopt;
    const auto kib = common::parse_u64_decimal(common::trim_ascii(out.substr(space + 1)));
    return kib ? std::optional<double>(static_cast<double>(*kib)) : std::nullopt;
  };

  for (int r = 0; r < rounds && !tolvo::bench::stop_requested(); ++r) {
    const std::string tag = std::to_string(r);
    auto ours_step = [&] {
      // A fresh container for each call: the upload starts with nothing
      // cached, and the download cannot be served from the upload's copy.
      const fs::path up_group = work / ("group-up-" + tag), down_group = work / ("group-down-" + tag);
      auto env_with = [&](const fs::path& group) {
        auto e = ours_env;
        e.push_back("TOLVO_FILEPROVIDER_GROUP_CONTAINER=" + group.string());
        return e;
      };
      std::error_code ec;
      if (do_up) {
        std::string out;
        const std::string key = "ours-" + tag + ".bin";
        ours.up.add(run(r, "our upload", {client, "up", source.string(), key}, env_with(up_group), &out));
        rss_up_kib.add(ours.up.last() ? rss_of(out) : std::nullopt);
        (void)bed->delete_object(kBucket, key);
        fs::remove_all(up_group, ec);
      }
      if (do_down) {
        (void)bed->clear_requests();
        std::string out;
        auto t = run(r, "our download", {client, "down", kSourceKey, down.string()}, env_with(down_group), &out);
        bool fetched = false;
        if (auto log = bed->requests()) {
          for (const auto& q : *log) fetched |= q.method == "GET" && q.key == kSourceKey && q.status / 100 == 2;
        }
        if (t && !fetched) {
          failed(r, "our download", "the bed saw no GET of the object: it did not come from the bucket");
          t.reset();
        }
        ours.down.add(downloaded_whole(r, "our download", t));
        rss_down_kib.add(ours.down.last() ? rss_of(out) : std::nullopt);
        fs::remove_all(down_group, ec);
      }
    };
    auto aws_step = [&] {
      auto cmd = [&](std::vector<std::string> args) {
        std::vector<std::string> command = *aws;
        command.insert(command.end(), {"s3", "cp", "--only-show-errors", "--endpoint-url", bed->endpoint()});
        command.insert(command.end(), args.begin(), args.end());
        return command;
      };
      if (do_up) {
        const std::string key = "aws-" + tag + ".bin";
        by_aws.up.add(
            run(r, "aws upload", cmd({source.string(), "s3://" + std::string(kBucket) + "/" + key}), aws_env));
        (void)bed->delete_object(kBucket, key);
      }
      if (do_down) {
        const auto t =
            run(r, "aws download", cmd({"s3://" + std::string(kBucket) + "/" + kSourceKey, down.string()}), aws_env);
        by_aws.down.add(downloaded_whole(r, "aws download", t));
      }
    };
    auto rclone_step = [&] {
      if (do_up) {
        const std::string key = "rclone-" + tag + ".bin";
        by_rclone.up.add(
            run(r, "rclone upload",
                {"rclone", "copyto", "--ignore-times", source.string(), "bed:" + std::string(kBucket) + "/" + key},
                rclone_env));
        (void)bed->delete_object(kBucket, key);
      }
      if (do_down) {
        const auto t =
            run(r, "rclone download",
                {"rclone", "copyto", "--ignore-times", "bed:" + std::string(kBucket) + "/" + kSourceKey, down.string()},
                rclone_env);
        by_rclone.down.add(downloaded_whole(r, "rclone download", t));
      }
    };
    std::vector<std::function<void()>> steps = {ours_step, aws_step, rclone_step};
    std::rotate(steps.begin(), steps.begin() + (r % 3), steps.end());
    for (auto& step : steps) {
      if (!tolvo::bench::stop_requested()) step();
    }
    using tolvo::bench::seconds_text;
    if (do_up) {
      std::printf("round %d up:   ours %s, aws %s, rclone %s\n", r + 1, seconds_text(ours.up.last()).c_str(),
                  seconds_text(by_aws.up.last()).c_str(), seconds_text(by_rclone.up.last()).c_str());
    }
    if (do_down) {
      std::printf("round %d down: ours %s, aws %s, rclone %s\n", r + 1, seconds_text(ours.down.last()).c_str(),
                  seconds_text(by_aws.down.last()).c_str(), seconds_text(by_rclone.down.last()).c_str());
    }
    if (auto left = seeded->restore(*bed)) {
      std::printf("round %d bucket: %s\n", r + 1, left->c_str());
    } else {
      failed(r, "clearing the bucket", left.error().message);
    }
  }

  const double size_mib = static_cast<double>(mib);
  auto throughput = [&](const char* label, const Series& s) {
    const Spread t = s.spread();
    if (t.count == 0) {
      std::printf("  %-18s every run failed\n", label);
      return;
    }
    std::printf("  %-18s %8.1f MiB/s (median; %.1f-%.1f)%s\n", label, size_mib / t.median, size_mib / t.high,
                size_mib / t.low, tolvo::bench::failures_text(s).c_str());
  };
  auto ratio = [&](const char* label, const Series& a, const Series& b) {
    const Spread s = tolvo::bench::ratio_spread(a, b);
    std::printf("  %-18s %s  over %zu rounds\n", label, tolvo::bench::spread_text(s, 2).c_str(), s.count);
    return s;
  };
  std::printf("\n%llu MiB, %d rounds; time ratios ours / peer: median of the rounds (lowest-highest)\n",
              static_cast<unsigned long long>(mib), rounds);
  bool ok = true;
  if (do_up) {
    std::printf("upload_object\n");
    throughput("ours", ours.up);
    throughput("aws s3 cp", by_aws.up);
    throughput("rclone copyto", by_rclone.up);
    const Spread vs_aws = ratio("ours / aws", ours.up, by_aws.up);
    ratio("ours / rclone", ours.up, by_rclone.up);
    const Spread rss = tolvo::bench::spread(rss_up_kib.values());
    std::printf("  peak RSS of our upload: %.1f MiB (median; %.1f-%.1f; target: every round < 96)\n", rss.median / 1024,
                rss.low / 1024, rss.high / 1024);
    const bool up_ok = vs_aws.count > 0 && vs_aws.median <= 1.0;
    const bool rss_ok = rss.count > 0 && rss.high / 1024 < 96;
    std::printf("  targets: ours / aws <= 1.0 %s; peak RSS < 96 MiB %s\n", up_ok ? "met" : "MISSED",
                rss_ok ? "met" : "MISSED");
    ok = ok && up_ok && rss_ok;
  }
  if (do_down) {
    std::printf("download_object, empty cache\n");
    throughput("ours", ours.down);
    throughput("aws s3 cp", by_aws.down);
    throughput("rclone copyto", by_rclone.down);
    ratio("ours / aws", ours.down, by_aws.down);
    const Spread vs_rclone = ratio("ours / rclone", ours.down, by_rclone.down);
    const Spread rss = tolvo::bench::spread(rss_down_kib.values());
    std::printf("  peak RSS of our download: %.1f MiB (median; %.1f-%.1f)\n", rss.median / 1024, rss.low / 1024,
                rss.high / 1024);
    const bool down_ok = vs_rclone.count > 0 && vs_rclone.median <= 1.0;
    std::printf("  target: ours / rclone <= 1.0 %s\n", down_ok ? "met" : "MISSED");
    ok = ok && down_ok;
  }
  if (!failures.empty()) {
    std::printf("%zu runs failed and are left out:\n", failures.size());
    for (const auto& f : failures) std::printf("  %s\n", f.c_str());
  }
  std::printf("%s\n", ok ? "all targets met" : "TARGET MISSED");
  return ok ? 0 : 1;
}
