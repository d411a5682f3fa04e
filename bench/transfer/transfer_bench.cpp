// Upload and download throughput of the helper's transfer jobs beside the
// curl command-line tool, against the same fast loopback peer (nginx serving
// GET and accepting PUT), in one run; then the jobs' peak resident memory for
// two sizes.
//
//   bench_transfer [--mib 1024] [--rss-mib 256,1024] [--rounds 5]
//
// Each measurement runs in its own process (this program again, with
// --run-job), so peak memory is the job's alone; a recording shell stands in
// for the window and turns every progress event into its JSON text.
// Targets: throughput at least 0.9 x curl's both ways; peak RSS under 64 MiB
// and the same for both sizes. Exits 1 when a target is missed.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel_token.h"
#include "common/child_process.h"
#include "common/json.h"
#include "common/text.h"
#include "helper/src/transfer/transfer_jobs.h"
#include "platform/dialogs/dialogs.h"
#include "platform/shell/app_handle.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tolvo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Keeps counts, not events: what a real shell would do per event (make the
// payload's text) without the memory of a recorder that keeps them all.
class CountingApp : public platform::shell::AppHandle {
 public:
  void emit(std::string_view event, const common::Json& payload) override {
    last_text = common::dump_compact(payload);
    last_event = std::string(event);
    ++events;
  }
  void emit_to(std::string_view, std::string_view event, const common::Json& payload) override { emit(event, payload); }
  [[nodiscard]] bool window_exists(std::string_view) const override { return true; }
  void sleep_for(std::chrono::milliseconds) override {}
  void exit(int code) override { exit_code = code; }

  std::uint64_t events = 0;
  std::string last_event;
  std::string last_text;
  int exit_code = -1;
};

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The child side: one job, then one JSON line on standard output.
int run_job(const std::string& kind, const std::string& url, const std::string& path, std::uint64_t size,
            const std::string& result_path) {
  CountingApp app;
  const auto dialogs = platform::dialogs::make_scripted_dialogs("/dev/null");  // a transfer asks nothing
  helper::jobs::JobContext context(app, common::CancelToken(), *dialogs);
  const auto start = Clock::now();
  if (kind == "upload") {
    helper::transfer::run_upload_job({.url = url, .headers = {}, .body_path = path, .filename = "bench",
                                      .file_size = size, .result_path = result_path},
                                     context);
  } else {
    helper::transfer::run_download_job({.url = url, .headers = {}, .destination_path = path, .filename = "bench",
                                        .expected_size = size, .result_path = result_path},
                                       context);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const bool ok = app.last_text.find("\"ok\":true") != std::string::npos;
  common::Json out = {{"ok", ok},
                      {"seconds", seconds},
                      {"events", app.events},
                      {"peak_rss_kib", peak_rss_kib()},
                      {"done", app.last_text}};
  std::cout << common::dump_compact(out) << std::endl;
  return ok ? 0 : 1;
}

common::ProcessSpec argv_spec(std::vector<std::string> argv) {
  common::ProcessSpec spec;
  spec.argv = std::move(argv);
  return spec;
}

std::string self_exe() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

int free_port() {
  // Bound and released at once; nginx takes it a moment later.
  auto run = common::run_and_capture(argv_spec(
      {"python3", "-c", "import socket;s=socket.socket();s.bind(('127.0.0.1',0));print(s.getsockname()[1])"}));
  if (!run || !run->status.success()) return 0;
  const auto port = common::parse_u64_decimal(common::trim_ascii(run->out));
  return port && *port <= 65535 ? static_cast<int>(*port) : 0;
}

bool wait_for_port(int port) {
  for (int i = 0; i < 100; ++i) {
    auto probe = common::run_and_capture(
        argv_spec({"curl", "-s", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(port) + "/"}));
    if (probe && probe->status.success()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void write_pattern_file(const fs::path& path, std::uint64_t mib) {
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t i = 0; i < mib; ++i) {
    block[0] = static_cast<char>(i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

struct Measured {
  double seconds = 0;
  long rss_kib = 0;
  bool ok = false;
};

Measured timed_child(std::vector<std::string> argv, const std::vector<std::string>& env_extra = {}) {
  common::ProcessSpec spec = argv_spec(std::move(argv));
  if (!env_extra.empty()) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    spec.env = env;
  }
  const auto start = Clock::now();
  auto run = common::run_and_capture(spec, {.timeout = std::chrono::minutes(10)});
  Measured m;
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!run) {
    std::cerr << "could not run " << spec.argv[0] << ": " << run.error().message << "\n";
    return m;
  }
  m.ok = run->status.success();
  if (!m.ok) std::cerr << spec.argv[0] << " failed: " << run->err << run->out << "\n";
  if (auto parsed = common::parse_json(run->out); parsed && parsed->is_object()) {
    m.rss_kib = parsed->value("peak_rss_kib", 0L);
  }
  return m;
}

// The best round: on a shared machine other load only ever slows a round
// down, so the fastest one is the least disturbed measure of each side.
double best(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

std::vector<std::uint64_t> parse_list(const std::string& text) {
  std::vector<std::uint64_t> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoull(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 6 && args[0] == "--run-job") {
    return run_job(args[1], args[2], args[3], std::stoull(args[4]), args[5]);
  }
  std::uint64_t mib = 1024;
  std::vector<std::uint64_t> rss_mib = {256, 1024};
  int rounds = 5;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--mib") mib = std::stoull(args[i + 1]);
    if (args[i] == "--rss-mib") rss_mib = parse_list(args[i + 1]);
    if (args[i] == "--rounds") rounds = std::stoi(args[i + 1]);
  }

  test_support::TempDir dir;
  const fs::path data = dir / "www";
  fs::create_directories(data / "up");
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "body");
  std::vector<std::uint64_t> sizes = rss_mib;
  sizes.push_back(mib);
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  for (auto s : sizes) write_pattern_file(data / ("src-" + std::to_string(s)), s);

  const int port = free_port();
  const fs::path conf = dir / "nginx.conf";
  std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (dir / "nginx.pid").string()
                      << ";\nerror_log " << (dir / "nginx.err").string()
                      << " warn;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
                      << "  client_max_body_size 0;\n  client_body_temp_path " << (dir / "body").string() << ";\n"
                      << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << data.string() << ";\n"
                      << "    location / { dav_methods PUT DELETE; create_full_put_path on; }\n  }\n}\n";
  common::ProcessSpec nginx_spec = argv_spec({"nginx", "-p", dir.path().string(), "-c", conf.string()});
  nginx_spec.out = common::StdStream::kNull;
  nginx_spec.err = common::StdStream::kNull;
  auto nginx = common::ChildProcess::start(nginx_spec);
  if (!nginx || !wait_for_port(port)) {
    std::cerr << "nginx did not start on 127.0.0.1:" << port << "\n";
    return 2;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string self = self_exe();
  const std::vector<std::string> env = {"TMPDIR=" + (dir / "tmp").string()};
  const std::string result = (dir / "result.json").string();
  const std::string src = (data / ("src-" + std::to_string(mib))).string();
  const std::string bytes = std::to_string(mib << 20);

  std::vector<double> curl_up, curl_down, ours_up, ours_down;
  bool all_ok = true;
  for (int r = 0; r < rounds; ++r) {
    const std::string down_file = (dir / "down.bin").string();
    auto m = timed_child({"curl", "-sS", "--fail", "-o", "/dev/null", "-T", src, base + "/up/curl.bin"});
    all_ok &= m.ok;
    curl_up.push_back(m.seconds);
    m = timed_child({self, "--run-job", "upload", base + "/up/ours.bin", src, bytes, result}, env);
    all_ok &= m.ok;
    ours_up.push_back(m.seconds);
    m = timed_child({"curl", "-sS", "--fail", "-o", down_file, base + "/src-" + std::to_string(mib)});
    all_ok &= m.ok;
    curl_down.push_back(m.seconds);
    fs::remove(down_file);
    m = timed_child({self, "--run-job", "download", base + "/src-" + std::to_string(mib), down_file, bytes, result},
                    env);
    all_ok &= m.ok;
    ours_down.push_back(m.seconds);
    fs::remove(down_file);
    fs::remove(data / "up" / "curl.bin");
    fs::remove(data / "up" / "ours.bin");
  }

  std::vector<std::pair<std::uint64_t, long>> rss;
  for (auto s : rss_mib) {
    const std::string file = (data / ("src-" + std::to_string(s))).string();
    const std::string n = std::to_string(s << 20);
    auto up = timed_child({self, "--run-job", "upload", base + "/up/rss.bin", file, n, result}, env);
    auto down = timed_child(
        {self, "--run-job", "download", base + "/src-" + std::to_string(s), (dir / "rss.bin").string(), n, result},
        env);
    all_ok &= up.ok && down.ok;
    rss.emplace_back(s, std::max(up.rss_kib, down.rss_kib));
    fs::remove(dir / "rss.bin");
  }
  nginx->kill(15);
  (void)nginx->wait();

  const double mb = static_cast<double>(mib);
  const double cu = mb / best(curl_up), cd = mb / best(curl_down);
  const double ou = mb / best(ours_up), od = mb / best(ours_down);
  std::printf("transfer of %llu MiB over loopback HTTP (nginx), best of %d alternating rounds\n",
              static_cast<unsigned long long>(mib), rounds);
  std::printf("  upload    helper %8.1f MiB/s   curl %8.1f MiB/s   ratio %.2f\n", ou, cu, ou / cu);
  std::printf("  download  helper %8.1f MiB/s   curl %8.1f MiB/s   ratio %.2f\n", od, cd, od / cd);
  long max_rss = 0, min_rss = 0;
  for (const auto& [s, kib] : rss) {
    std::printf("  peak RSS of the jobs for %llu MiB: %.1f MiB\n", static_cast<unsigned long long>(s),
                static_cast<double>(kib) / 1024.0);
    max_rss = std::max(max_rss, kib);
    min_rss = min_rss == 0 ? kib : std::min(min_rss, kib);
  }
  const bool fast = ou / cu >= 0.9 && od / cd >= 0.9;
  const bool small = max_rss < 64 * 1024 && max_rss - min_rss < 4 * 1024;
  std::printf("targets: throughput >= 0.9 x curl: %s; peak RSS < 64 MiB and flat: %s\n", fast ? "met" : "MISSED",
              small ? "met" : "MISSED");
  if (!all_ok) std::printf("some transfers failed (see above)\n");
  return fast && small && all_ok ? 0 : 1;
}
