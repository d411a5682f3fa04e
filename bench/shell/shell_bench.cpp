// Window shell figures, measured under Xvfb with the helper's own pages:
//  1. time from building the "upload" window to its page having registered
//     both of its listeners (it asks for its state right after), median of 10;
//  2. a producer thread emitting 1,000,000 progress events as fast as it can
//     into the real progress page: emit rate, events the page handled per
//     second, and the peak RSS after 100,000 and after 1,000,000 events
//     (bounded memory shows as no growth between the two): of this process,
//     and of WebKit's page and network processes it started, which hold the
//     pages and are part of what a window costs.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/src/app/app_context.h"
#include "helper/src/app/page_commands.h"
#include "helper/src/app/window_state.h"
#include "platform/shell/webkit_shell.h"

namespace {

using namespace std::chrono_literals;
using tolvo::common::Json;
using tolvo::platform::shell::CommandOutcome;
using tolvo::platform::shell::Invocation;
using tolvo::platform::shell::Shell;
using tolvo::platform::shell::WebKitShell;
using Clock = std::chrono::steady_clock;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Peak RSS (VmHWM) of every process below this one: WebKit's page and
// network processes. Only the kernel's own account, read from /proc.
double child_processes_peak_rss_mib() {
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, parent)
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent_of.emplace_back(static_cast<pid_t>(std::stol(name)), ppid);
  }
  std::vector<pid_t> below = {getpid()};
  for (std::size_t i = 0; i < below.size(); ++i) {
    for (const auto& [pid, ppid] : parent_of) {
      if (ppid == below[i]) below.push_back(pid);
    }
  }
  long kib = 0;
  for (std::size_t i = 1; i < below.size(); ++i) {
    std::ifstream status("/proc/" + std::to_string(below[i]) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) kib += std::stol(line.substr(6));
    }
  }
  return static_cast<double>(kib) / 1024.0;
}

tolvo::platform::shell::WindowSpec upload_window() {
  tolvo::platform::shell::WindowSpec w;
  w.label = "upload";
  w.page = "progress.html";
  w.title = "Uploading bench.bin";
  w.width = 420;
  w.height = 148;
  w.resizable = false;
  w.decorations = false;
  return w;
}

std::unique_ptr<WebKitShell> make_shell(std::atomic<bool>* asked, Clock::time_point* asked_at) {
  auto context = tolvo::helper::app::build_app_context(std::shared_ptr<const tolvo::platform::shell::PageSource>(
      &tolvo::helper::app::helper_pages(), [](const tolvo::platform::shell::PageSource*) {}));
  if (!context) std::abort();
  WebKitShell::Options options;
  options.seams.exit = [](int) {};
  auto handler = [asked, asked_at](const Invocation& call, Shell& app) {
    if (call.command == "get_upload_info" && call.window == "upload" && !asked->load()) {
      *asked_at = Clock::now();
      asked->store(true);
    }
    return tolvo::helper::app::dispatch_command(call, app);
  };
  auto shell =
      std::make_unique<WebKitShell>(tolvo::helper::app::to_shell_context(*context), handler, std::move(options));
  shell->state().manage(tolvo::helper::app::UploadInfo{"bench.bin", 1u << 30, "Uploading", "", 0});
  if (!shell->create_declared_windows()) std::abort();
  return shell;
}

void registration_times() {
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    std::atomic<bool> asked{false};
    Clock::time_point asked_at;
    auto shell = make_shell(&asked, &asked_at);
    const auto t0 = Clock::now();
    if (!shell->create_window(upload_window())) std::abort();
    if (!shell->run_until([&] { return asked.load(); }, 30s)) std::abort();
    ms.push_back(std::chrono::duration<double, std::milli>(asked_at - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("listeners registered after window creation: median %.1f ms (min %.1f, max %.1f, n=10)\n",
              (ms[4] + ms[5]) / 2, ms.front(), ms.back());
}

void event_flood() {
  std::atomic<bool> asked{false};
  Clock::time_point asked_at;
  auto shell = make_shell(&asked, &asked_at);
  if (!shell->create_window(upload_window())) std::abort();
  if (!shell->run_until([&] { return asked.load(); }, 30s)) std::abort();
  // Count beside the page's own handlers, which update the bar on every event.
  auto ok = shell->evaluate("upload", R"(
      window.bench = {n: 0, last: 0, done: 0};
      await window.__TOLVO__.listen('upload:progress', (e) => { window.bench.n++; window.bench.last = e.payload.bytes_sent; });
      await window.__TOLVO__.listen('upload:done', () => { window.bench.done++; });
      window.ticks = 0;
      await window.__TOLVO__.listen('bench:tick', () => { window.ticks++; });
      return true;)",
                            10s);
  if (!ok) std::abort();

  auto app = shell->handle();
  const auto run = [&](int events, int round) {
    const std::string page_state = "return [window.bench.n, window.bench.last, window.bench.done];";
    auto before = shell->evaluate("upload", page_state, 10s);
    const auto t0 = Clock::now();
    std::atomic<double> emit_seconds{0};
    std::thread producer([&] {
      const std::uint64_t total = static_cast<std::uint64_t>(events);
      for (std::uint64_t i = 1; i <= total; ++i) {
        app->emit("upload:progress", Json{{"bytes_sent", i},
                                          {"percent", 100.0 * static_cast<double>(i) / static_cast<double>(total)},
                                          {"total", total}});
      }
      emit_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      app->emit("upload:done", Json{{"ok", true}});
    });
    Json state;
    shell->run_until(
        [&] {
          auto s = shell->evaluate("upload", page_state, 10s);
          if (s) state = *s;
          return s && s->at(2).get<int>() == round;
        },
        600s);
    producer.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto handled = state.at(0).get<std::uint64_t>() - before->at(0).get<std::uint64_t>();
    std::printf(
        "%d progress events: emitted in %.2f s (%.0f/s); page handled %llu in %.2f s (%.0f/s); "
        "last value seen %llu; peak RSS %.1f MiB here + %.1f MiB in the page and network processes\n",
        events, emit_seconds.load(), events / emit_seconds.load(), static_cast<unsigned long long>(handled), seconds,
        static_cast<double>(handled) / seconds, state.at(1).get<unsigned long long>(), peak_rss_mib(),
        child_processes_peak_rss_mib());
  };
  run(100000, 1);
  run(1000000, 2);

  // Events that are never merged (like "diag:result") all reach the page:
  // the raw capacity of the path, producers held back when it is full.
  constexpr int kTicks = 200000;
  const auto t0 = Clock::now();
  std::thread producer([&] {
    for (int i = 0; i < kTicks; ++i) app->emit("bench:tick", Json{{"i", i}});
  });
  shell->run_until(
      [&] {
        auto s = shell->evaluate("upload", "return window.ticks;", 10s);
        return s && *s == kTicks;
      },
      600s);
  producer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "%d unmergeable events: all handled by the page in %.2f s (%.0f/s); peak RSS %.1f MiB here + %.1f MiB in the "
      "page and network processes\n",
      kTicks, seconds, kTicks / seconds, peak_rss_mib(), child_processes_peak_rss_mib());
}

}  // namespace

int main() {
  if (!WebKitShell::display_available()) {
    std::fprintf(stderr, "shell_bench needs a display (run it under xvfb-run -a)\n");
    return 1;
  }
  event_flood();
  registration_times();
  return 0;
}
