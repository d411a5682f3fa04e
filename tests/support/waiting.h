// Waiting in tests is for a condition, never for a length of time, so that no
// verdict depends on how fast (or how busy) the machine is. The deadline is a
// guard against a hang only: long enough for a machine under heavy load.
//
//   ASSERT_TRUE(wait_until([&] { return fs::exists(sentinel); }));
//
//   const auto spared = child_pids();
//   std::thread outside([&] {
//     ChildReaper reaper(spared);  // whatever the assertions do, no child outlives the thread
//     ASSERT_TRUE(wait_until([&] { return app.events().size() >= 2; }));
//     ...
//   });
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <vector>

namespace tolvo::test_support {

inline constexpr std::chrono::milliseconds kWaitGuard{std::chrono::minutes(2)};

// Asks `done` every 10 ms until it holds (true) or the guard has passed (false).
[[nodiscard]] bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds guard = kWaitGuard);

// The children of this process (started by any thread), from /proc.
[[nodiscard]] std::vector<pid_t> child_pids();

// Kills (SIGKILL), when it goes out of scope, every child of this process
// but the spared ones (by default those there when it was made: the test's
// own servers live on), so a helper thread whose assertion failed never
// leaves a stand-in running that the code under test would wait for. The
// code under test reaps them. A thread that starts while the code under test
// may already have started its child takes the list from before:
//
//   const auto spared = child_pids();
//   std::thread outside([&] { ChildReaper reaper(spared); ... });
//   run();
class ChildReaper {
 public:
  explicit ChildReaper(std::vector<pid_t> spared = child_pids());
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;
  ~ChildReaper();

 private:
  std::vector<pid_t> spared_;
};

}  // namespace tolvo::test_support
