// Moving 1 GiB through the bridge's exports (upload_object in parts,
// download_object), each in its own process, beside "aws s3 cp" and
// "rclone copyto" moving the same file to and from the same loopback bucket
// in the same run; rounds interleaved, the order rotated each round. Reports
// the median with the lowest and highest, and the bridge's peak RSS during the
// multipart upload.
//
//   bench_bridge_transfer [--mib 1024] [--rounds 3]
//
// Targets: upload and download throughput at least the faster peer's; peak
// RSS of the upload under 96 MiB. Exits 1 when a target is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/json.h"
#include "tests/support/address_lookups.h"
#include "tests/support/s3_test_bed.h"
#include "tests/support/temp_dir.h"
#include "bench/support/bench_support.h"

namespace {

using tolvo::bench::Spread;
using tolvo::bench::spread;

using namespace tolvo;
using Clock = std::chrono::steady_clock;

// Wall seconds of one child run; exits on failure. `out` gets its stdout.
double timed(const char* label, common::ProcessSpec spec, std::string* out = nullptr) {
  const auto start = Clock::now();
  auto run = common::run_and_capture(std::move(spec), {.timeout = std::chrono::minutes(20)});
  const double t = std::chrono::duration<double>(Clock::now() - start).count();
  if (!run || !run->status.success()) {
    std::fprintf(stderr, "%s failed: %s%s\n", label, run ? run->err.c_str() : run.error().message.c_str(),
                 run ? run->out.c_str() : "");
    std::exit(2);
  }
  if (out != nullptr) *out = run->out;
  return t;
}

void write_pattern(const std::string& path, std::uint64_t bytes) {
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

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::stoull(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::stoi(argv[i + 1]);
  }
  auto bed = test_support::S3TestBed::start({.buckets = {"bench"}});
  if (!bed) {
    std::fprintf(stderr, "test bed: %s\n", bed.error().message.c_str());
    return 2;
  }
  test_support::TempDir work;
  const std::string file = (work.path() / "source.bin").string();
  const std::uint64_t bytes = mib << 20;
  write_pattern(file, bytes);

  const std::string client = std::string(TOLVO_BENCH_TRANSFER_CLIENT);
  std::vector<std::string> env = {
      "HOME=" + work.path().string(),
      "AWS_ACCESS_KEY_ID=" + bed->access_key(),
      "AWS_SECRET_ACCESS_KEY=" + bed->secret_key(),
      "AWS_DEFAULT_REGION=" + bed->region(),
      "AWS_CONFIG_FILE=/dev/null",
      "AWS_SHARED_CREDENTIALS_FILE=/dev/null",
      "RCLONE_CONFIG=/dev/null",
      "RCLONE_CONFIG_BED_TYPE=s3",
      "RCLONE_CONFIG_BED_PROVIDER=Other",
      "RCLONE_CONFIG_BED_ACCESS_KEY_ID=" + bed->access_key(),
      "RCLONE_CONFIG_BED_SECRET_ACCESS_KEY=" + bed->secret_key(),
      "RCLONE_CONFIG_BED_REGION=" + bed->region(),
      "RCLONE_CONFIG_BED_ENDPOINT=" + bed->endpoint(),
      "RCLONE_CONFIG_BED_FORCE_PATH_STYLE=true",
  };
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  common::Json config{{"domain", bed->domain()},       {"region", bed->region()}, {"access_key", bed->access_key()},
                      {"secret_key", bed->secret_key()}, {"bucket", "bench"}};
  std::vector<std::string> ours_env = env;
  ours_env.push_back("TOLVO_EXTRA_CA_FILE=" + bed->ca_file().string());
  ours_env.push_back("TOLVO_FILEPROVIDER_CONFIG_JSON=" + common::dump_compact(config));
  for (auto& entry : test_support::bridge_child_environment()) ours_env.push_back(std::move(entry));
  // aws-cli takes the CA from the environment; rclone refuses AWS_CA_BUNDLE
  // and takes it from SSL_CERT_FILE.
  std::vector<std::string> aws_env = env;
  aws_env.push_back("AWS_CA_BUNDLE=" + bed->ca_file().string());
  std::vector<std::string> rclone_env = env;
  rclone_env.push_back("SSL_CERT_FILE=" + bed->ca_file().string());

  std::vector<double> up_ours, up_aws, up_rclone, down_ours, down_aws, down_rclone, rss_kib;
  for (int r = 0; r < rounds; ++r) {
    const std::string round = std::to_string(r);
    // Every download leaves the storage folder, so ours never comes from its cache.
    const std::string group = (work.path() / ("group-" + round)).string();
    auto ours = [&](std::vector<std::string> args) {
      common::ProcessSpec s{.argv = std::move(args), .env = ours_env};
      s.env->push_back("TOLVO_FILEPROVIDER_GROUP_CONTAINER=" + group);
      return s;
    };
    auto with = [](std::vector<std::string> args, const std::vector<std::string>& e) {
      return common::ProcessSpec{.argv = std::move(args), .env = e};
    };
    const std::string aws_url = "s3://bench/aws-" + round + ".bin";
    const std::string down = (work.path() / "down.bin").string();
    std::vector<std::function<void()>> steps = {
        [&] {
          std::string out;
          up_ours.push_back(timed("bridge upload", ours({client, "up", file, "ours-" + round + ".bin"}), &out));
          rss_kib.push_back(std::stod(out.substr(out.find(' ') + 1)));
          down_ours.push_back(timed("bridge download", ours({client, "down", "ours-" + round + ".bin", down})));
        },
        [&] {
          up_aws.push_back(timed("aws upload", with({"aws", "s3", "cp", "--only-show-errors", "--endpoint-url",
                                                     bed->endpoint(), file, aws_url},
                                                    aws_env)));
          down_aws.push_back(timed("aws download", with({"aws", "s3", "cp", "--only-show-errors", "--endpoint-url",
                                                         bed->endpoint(), aws_url, down},
                                                        aws_env)));
        },
        [&] {
          const std::string remote = "bed:bench/rclone-" + round + ".bin";
          up_rclone.push_back(timed("rclone upload", with({"rclone", "copyto", file, remote}, rclone_env)));
          down_rclone.push_back(timed("rclone download", with({"rclone", "copyto", remote, down}, rclone_env)));
        },
    };
    std::rotate(steps.begin(), steps.begin() + (r % 3), steps.end());
    for (auto& step : steps) step();
    std::printf("round %d: up ours %.2f s aws %.2f s rclone %.2f s | down ours %.2f s aws %.2f s rclone %.2f s\n",
                r + 1, up_ours.back(), up_aws.back(), up_rclone.back(), down_ours.back(), down_aws.back(),
                down_rclone.back());
  }

  const double size_mib = static_cast<double>(mib);
  auto line = [&](const char* label, const std::vector<double>& secs) {
    const Spread s = spread(secs);
    std::printf("  %-16s %7.1f MiB/s (median; %.1f .. %.1f)\n", label, size_mib / s.median, size_mib / s.high,
                size_mib / s.low);
    return size_mib / s.median;
  };
  std::printf("\n%llu MiB, %d rounds\n", static_cast<unsigned long long>(mib), rounds);
  const double uo = line("upload ours", up_ours), ua = line("upload aws", up_aws),
               ur = line("upload rclone", up_rclone);
  const double dd = line("download ours", down_ours), da = line("download aws", down_aws),
               dr = line("download rclone", down_rclone);
  const Spread rss = spread(rss_kib);
  std::printf("  peak RSS of our multipart upload: %.1f MiB (median; %.1f .. %.1f; target < 96)\n",
              rss.median / 1024, rss.low / 1024, rss.high / 1024);
  const bool ok = uo >= std::max(ua, ur) && dd >= std::max(da, dr) && rss.high / 1024 < 96;
  std::printf("%s\n", ok ? "all targets met" : "TARGET MISSED");
  return ok ? 0 : 1;
}
