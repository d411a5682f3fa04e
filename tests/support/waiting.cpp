/*
 * Polls conditions and finds child processes through /proc; the reaper takes a fresh child list
 * and kills those not in its own.
 */
#include "tests/support/waiting.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

namespace tolvo::test_support {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds guard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  // The condition is asked before the clock, so even a zero guard tests it once.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<pid_t> child_pids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  // Each thread's file lists that thread's own children, hence the walk over all threads.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t pid;
    while (in >> pid) pids.push_back(pid);
  }
  return pids;
}

ChildReaper::ChildReaper(std::vector<pid_t> spared) : spared_(std::move(spared)) {}

ChildReaper::~ChildReaper() {
  for (const pid_t pid : child_pids()) {
    if (std::find(spared_.begin(), spared_.end(), pid) == spared_.end()) ::kill(pid, SIGKILL);
  }
}

}  // namespace tolvo::test_support
