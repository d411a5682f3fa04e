// The built tolvo-helper as the plug-in starts it (one process per job, an
// argument file, the result file read back), beside the curl tool, on the
// same loopback nginx (GET, and PUT through its dav module), in one run.
//
//   bench_transfer [--sizes 256,2048] [--rounds 5] [--modes headless,window]
//                  [--scratch DIR]
//
// Cells: upload and download, each size, without a display and with the
// window (a private Xvfb). In every round each cell runs curl and the helper
// back to back, the order alternating from round to round. A cell prints the
// median of its per-round ratios (helper time / curl time) with the lowest and
// highest round (a run that failed is left out of it, and counted), and the
// peak resident memory of the helper's own process
// and of curl, as the kernel accounted it for the reaped child.
//
// Between runs the bench removes what the run wrote and waits for the page
// cache to write back what is dirty (sync), outside the timed part: gigabytes
// left dirty by one run would otherwise be written back during the next and
// make its time depend on what ran before it. `--scratch DIR` puts the
// server's files, its upload spool and the download destinations in DIR (a
// tmpfs such as /dev/shm takes the disk out of the comparison altogether);
// by default they are under TMPDIR, where a user's files would be.
//
// Window runs include the page waits the job makes for its page (1 s before
// the first event, 600 ms after the done event); their ratio is given with
// those 1.6 s taken off the helper's time, and the whole time beside it.
//
// Targets: ratio <= 1.0 in every cell; without a display peak RSS <= 24 MiB;
// with the window the helper's peak RSS within 8 MiB between the smallest and
// the largest size; `--print-version` in under 20 ms (median of 21 runs).
// Exits 1 when a target is missed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/json.h"
#include "common/text.h"
#include "tests/support/temp_dir.h"
#include "bench/support/bench_support.h"

extern char** environ;

namespace {

using tolvo::bench::median;
using tolvo::bench::ratio_spread;
using tolvo::bench::Series;
using tolvo::bench::Spread;
using tolvo::bench::spread_text;

using namespace tolvo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double kPageWaitsSeconds = 1.0 + 0.6;

struct Run {
  bool ok = false;
  double seconds = 0;
  long peak_rss_kib = 0;
};

// Spawns, waits with wait4 and keeps the kernel's account of the child's
// peak resident set: the process as a user runs it, start-up included.
Run run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Run run;
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::cerr << "could not start " << argv[0] << "\n";
    return run;
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak_rss_kib = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!run.ok) std::cerr << argv[0] << " " << argv[1] << " failed\n";
  return run;
}

std::vector<std::string> environment(const std::map<std::string, std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || set.count(name) != 0) continue;
    env.push_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

common::ProcessSpec argv_spec(std::vector<std::string> argv) {
  common::ProcessSpec spec;
  spec.argv = std::move(argv);
  return spec;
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

std::vector<std::uint64_t> parse_list(const std::string& text) {
  std::vector<std::uint64_t> out;
  for (const auto& item : tolvo::bench::comma_list(text)) out.push_back(std::stoull(item));
  return out;
}

// A private X server for the window runs, on the first free display number.
struct Xvfb {
  std::optional<common::ChildProcess> process;
  std::string display;

  bool start() {
    for (int n = 87; n < 120; ++n) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        continue;
      }
      common::ProcessSpec spec =
          argv_spec({"Xvfb", ":" + std::to_string(n), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
      spec.out = common::StdStream::kNull;
      spec.err = common::StdStream::kNull;
      auto started = common::ChildProcess::start(spec);
      if (!started) return false;
      process.emplace(std::move(*started));
      for (int i = 0; i < 100; ++i) {
        if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
          display = ":" + std::to_string(n);
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return false;
    }
    return false;
  }
  ~Xvfb() {
    if (process) {
      process->kill(15);
      (void)process->wait();
    }
  }
};

// A run that could not start or failed is a gap in its series: left out of
// every median and counted, never a time of 0 s.
struct Cell {
  std::string mode, direction;
  std::uint64_t mib = 0;
  Series helper;        // waits taken off in window runs
  Series helper_whole;  // the helper's whole time
  Series curl;
  long helper_rss = 0, curl_rss = 0;  // highest of the rounds that ran, KiB
};

void print_cell(const Cell& c) {
  const Spread r = ratio_spread(c.helper, c.curl);
  std::printf("  %-8s %-8s %5llu MiB   %-18s", c.mode.c_str(), c.direction.c_str(),
              static_cast<unsigned long long>(c.mib), spread_text(r, 2).c_str());
  if (c.mode == "window") {
    std::printf("   whole %.2f", ratio_spread(c.helper_whole, c.curl).median);
  } else {
    std::printf("              ");
  }
  std::printf("   RSS helper %6.1f MiB  curl %5.1f MiB", static_cast<double>(c.helper_rss) / 1024.0,
              static_cast<double>(c.curl_rss) / 1024.0);
  if (c.helper.failed() + c.curl.failed() > 0) {
    std::printf("   failed runs: helper %zu, curl %zu", c.helper.failed(), c.curl.failed());
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::uint64_t> sizes = {256, 2048};
  std::vector<std::string> modes = {"headless", "window"};
  std::string helper = TOLVO_HELPER_EXE;
  int rounds = 5;
  std::string scratch;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--sizes") sizes = parse_list(args[i + 1]);
    if (args[i] == "--rounds") rounds = std::stoi(args[i + 1]);
    if (args[i] == "--modes") modes = tolvo::bench::comma_list(args[i + 1]);
    if (args[i] == "--helper") helper = args[i + 1];
    if (args[i] == "--scratch") scratch = args[i + 1];
  }

  tolvo::bench::stop_on_signals();
  test_support::TempDir dir;
  std::optional<test_support::TempDir> scratch_dir;
  if (!scratch.empty()) {
    // An absolute prefix puts the folder there rather than under TMPDIR.
    auto made = test_support::TempDir::create((fs::path(scratch) / "tolvo-bench-").string());
    if (!made) {
      std::cerr << made.error().message << "\n";
      return 2;
    }
    scratch_dir.emplace(std::move(*made));
  }
  const fs::path store = scratch_dir ? scratch_dir->path() : dir.path();
  const fs::path data = store / "www";
  fs::create_directories(data / "up");
  fs::create_directories(dir / "tmp");
  fs::create_directories(store / "body");
  fs::create_directories(dir / "home");
  for (auto s : sizes) write_pattern_file(data / ("src-" + std::to_string(s)), s);

  const int port = free_port();
  const fs::path conf = dir / "nginx.conf";
  std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (dir / "nginx.pid").string()
                      << ";\nerror_log " << (dir / "nginx.err").string()
                      << " warn;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
                      << "  client_max_body_size 0;\n  client_body_temp_path " << (store / "body").string() << ";\n"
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
  Xvfb xvfb;
  if (std::find(modes.begin(), modes.end(), "window") != modes.end() && !xvfb.start()) {
    std::cerr << "Xvfb did not start\n";
    return 2;
  }

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::map<std::string, std::string> common_env = {{"TMPDIR", (dir / "tmp").string()},
                                                         {"HOME", (dir / "home").string()}};
  auto env_for = [&](const std::string& mode) {
    auto set = common_env;
    if (mode == "window") set["DISPLAY"] = xvfb.display;
    return environment(set);
  };
  const std::string result = (dir / "result.json").string();
  const std::string args_file = (dir / "args.json").string();
  const std::string down_file = (store / "down.bin").string();

  auto helper_ok = [&] {
    std::ifstream in(result);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = common::parse_json(text.str());
    return doc && doc->is_object() && doc->value("ok", false);
  };

  std::vector<Cell> cells;
  for (const auto& mode : modes) {
    for (const std::string direction : {"upload", "download"}) {
      for (auto s : sizes) cells.push_back({mode, direction, s, {}, {}, {}, 0, 0});
    }
  }

  bool all_ok = true;
  for (int r = 0; r < rounds && !tolvo::bench::stop_requested(); ++r) {
    for (auto& cell : cells) {
      if (tolvo::bench::stop_requested()) break;
      const std::string name = "src-" + std::to_string(cell.mib);
      const std::string src = (data / name).string();
      const std::uint64_t bytes = cell.mib << 20;
      std::vector<std::string> curl_argv, helper_argv;
      common::Json record;
      if (cell.direction == "upload") {
        curl_argv = {"curl", "-sS", "--fail", "-o", "/dev/null", "-T", src, base + "/up/curl.bin"};
        record = {{"url", base + "/up/ours.bin"}, {"headers", common::Json::object()}, {"body_path", src},
                  {"filename", name}, {"file_size", bytes}, {"result_path", result}};
        helper_argv = {helper, "--s3-upload", args_file};
      } else {
        curl_argv = {"curl", "-sS", "--fail", "-o", down_file, base + "/" + name};
        record = {{"url", base + "/" + name}, {"headers", common::Json::object()}, {"destination_path", down_file},
                  {"filename", name}, {"expected_size", bytes}, {"result_path", result}};
        helper_argv = {helper, "--s3-download", args_file};
      }
      // What a run wrote goes, and what is dirty is written back, before
      // the next run's clock starts.
      auto clean_up = [&] {
        fs::remove(down_file);
        fs::remove(data / "up" / "curl.bin");
        fs::remove(data / "up" / "ours.bin");
        sync();
      };
      auto run_curl = [&] {
        Run c = run_child(curl_argv, environment(common_env));
        clean_up();
        return c;
      };
      auto run_helper = [&] {
        std::ofstream(args_file) << common::dump_compact(record);
        fs::remove(result);
        Run h = run_child(helper_argv, env_for(cell.mode));
        h.ok = h.ok && helper_ok();
        clean_up();
        return h;
      };
      Run c, h;
      if (r % 2 == 0) {
        c = run_curl();
        h = run_helper();
      } else {
        h = run_helper();
        c = run_curl();
      }
      all_ok &= c.ok && h.ok;
      const double waits = cell.mode == "window" ? kPageWaitsSeconds : 0.0;
      cell.helper.add(h.ok ? std::optional<double>(h.seconds - waits) : std::nullopt);
      cell.helper_whole.add(h.ok ? std::optional<double>(h.seconds) : std::nullopt);
      cell.curl.add(c.ok ? std::optional<double>(c.seconds) : std::nullopt);
      if (h.ok) cell.helper_rss = std::max(cell.helper_rss, h.peak_rss_kib);
      if (c.ok) cell.curl_rss = std::max(cell.curl_rss, c.peak_rss_kib);
    }
  }

  // The smallest job: --print-version, started as the plug-in starts it.
  Series version_ms;
  for (int i = 0; i < 21 && !tolvo::bench::stop_requested(); ++i) {
    Run v = run_child({helper, "--print-version"}, environment(common_env));
    all_ok &= v.ok;
    version_ms.add(v.ok ? std::optional<double>(v.seconds * 1000.0) : std::nullopt);
  }

  nginx->kill(15);
  (void)nginx->wait();

  std::printf("tolvo-helper as a process beside curl, loopback nginx, %d interleaved rounds, files in %s\n", rounds,
              store.string().c_str());
  std::printf("  time ratio helper / curl: median (lowest-highest round); window runs without the 1.6 s of page "
              "waits, 'whole' with them\n");
  bool fast = true;
  long headless_rss = 0;
  std::map<std::uint64_t, long> window_rss;
  for (const auto& c : cells) {
    print_cell(c);
    const Spread r = ratio_spread(c.helper, c.curl);
    fast &= r.count > 0 && r.median <= 1.0;
    if (c.mode == "headless") headless_rss = std::max(headless_rss, c.helper_rss);
    if (c.mode == "window") window_rss[c.mib] = std::max(window_rss[c.mib], c.helper_rss);
  }
  const Spread version = version_ms.spread();
  std::printf("  --print-version: median %s ms%s\n", spread_text(version, 1).c_str(),
              tolvo::bench::failures_text(version_ms).c_str());

  const bool headless_small = headless_rss <= 24 * 1024;
  bool window_flat = true;
  if (window_rss.size() >= 2) {
    window_flat = window_rss.rbegin()->second - window_rss.begin()->second < 8 * 1024;
  }
  const bool version_fast = version.count > 0 && version.median < 20.0;
  std::printf("targets: ratio <= 1.0 everywhere: %s; no-display peak RSS <= 24 MiB: %s; window RSS flat "
              "(< 8 MiB apart): %s; --print-version < 20 ms: %s\n",
              fast ? "met" : "MISSED", headless_small ? "met" : "MISSED", window_flat ? "met" : "MISSED",
              version_fast ? "met" : "MISSED");
  if (!all_ok) std::printf("some runs failed (see above); they are left out of every median\n");
  return fast && headless_small && window_flat && version_fast && all_ok ? 0 : 1;
}
