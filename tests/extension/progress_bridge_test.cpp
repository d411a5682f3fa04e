// Transfer progress from the bridge's callback to the progress object,
// applied on the main thread only while the transfer thread waits.
#include <atomic>
#include <limits>
#include <mutex>
#include <thread>

#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "bridge/src/ffi/progress.h"
#include "extension/progress_bridge.h"
#include "platform/fileprovider/dispatch_queue.h"
#include "platform/fileprovider/main_queue_pump.h"
#include "platform/fileprovider/uuid.h"
#include "tests/extension/extension_test_support.h"
#include "tests/support/waiting.h"

namespace tolvo::extension::test {
namespace {

using namespace std::chrono_literals;

// Runs `work` on another thread while the main thread keeps the main queue going.
void on_transfer_thread(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    work();
    done = true;
    fp::MainQueuePump::wake();
  });
  EXPECT_TRUE(fp::MainQueuePump::runUntil([&] { return done.load(); },
                                          std::chrono::steady_clock::now() + test_support::kWaitGuard));
  t.join();
}

TEST(ProgressBridgeTest, UpdatesAreAppliedOnTheMainThreadWhileTheTransferWaits) {
  auto progress = std::make_shared<fp::NSProgress>(1);
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  bool off_main = false;
  progress->addObserver([&](const fp::NSProgress& p) {
    if (!fp::isMainThread()) off_main = true;
    seen.emplace_back(p.completedUnitCount(), p.totalUnitCount());
  });
  const std::string token = fp::UUID().uuidString();
  ProgressBridge::installCallbackIfNeeded();
  ProgressBridge::registerProgress(token, progress);

  // Through the bridge's own callback slot, as a download reports.
  on_transfer_thread([&] {
    bridge::ffi::report_progress(token, 0, 1000);
    // Applied before the call returned: the transfer thread waited for it.
    EXPECT_EQ(progress->totalUnitCount(), 1000);
    bridge::ffi::report_progress(token, 262144, 1000);
    bridge::ffi::report_progress(token, 500, 0);
  });
  EXPECT_FALSE(off_main);
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                      {0, 1000}, {0, 1000}, {0, 1000}, {1000, 1000}, {1000, 1000}, {500, 1000}}));

  // After the transfer has ended, its token changes nothing.
  ProgressBridge::unregister(token);
  on_transfer_thread([&] { bridge::ffi::report_progress(token, 7, 8); });
  EXPECT_EQ(progress->completedUnitCount(), 500);
}

TEST(ProgressBridgeTest, CountsAreClampedIntoTheProgressRange) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t start_total;
    std::uint64_t done, total;
    std::int64_t completed_after, total_after;
  };
  const Case cases[] = {
      {1, 10, 100, 10, 100},
      {40, 10, 0, 10, 40},                // no total: keep the current one
      {0, 10, 0, 1, 1},                   // ... but at least 1
      {1, 150, 100, 100, 100},            // done beyond the total
      {1, 5, kMax + 10, 5, std::numeric_limits<std::int64_t>::max()},
      {1, kMax + 1, kMax + 5, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.total));
    auto progress = std::make_shared<fp::NSProgress>(c.start_total);
    ProgressBridge::registerProgress("T", progress);
    ProgressBridge::update("T", c.done, c.total);  // on the main thread: applied directly
    EXPECT_EQ(progress->completedUnitCount(), c.completed_after);
    EXPECT_EQ(progress->totalUnitCount(), c.total_after);
  }
}

TEST(ProgressBridgeTest, TokensThatNameNoTransferAreIgnored) {
  auto progress = std::make_shared<fp::NSProgress>(10);
  ProgressBridge::registerProgress("A", progress);
  braskProgressCallback(nullptr, 1, 2);
  braskProgressCallback("", 1, 2);
  braskProgressCallback("A\xFF", 1, 2);
  braskProgressCallback("B", 1, 2);
  ProgressBridge::unregister("");
  ProgressBridge::unregister("B");
  EXPECT_EQ(progress->completedUnitCount(), 0);
  EXPECT_EQ(progress->totalUnitCount(), 10);
  braskProgressCallback("A", 3, 4);
  EXPECT_EQ(progress->completedUnitCount(), 3);

  // A new entry under the same token replaces the old one.
  auto second = std::make_shared<fp::NSProgress>(10);
  ProgressBridge::registerProgress("A", second);
  braskProgressCallback("A", 4, 4);
  EXPECT_EQ(progress->completedUnitCount(), 3);
  EXPECT_EQ(second->completedUnitCount(), 4);
}

std::mutex g_mu;
std::vector<std::string> g_reports;
void test_callback(const char* token, std::uint64_t, std::uint64_t) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_reports.emplace_back(token);
}

TEST(ProgressBridgeTest, TheCallbackIsInstalledOncePerProcess) {
  ProgressBridge::installCallbackIfNeeded();
  // Whoever replaces the slot afterwards keeps it: later calls do not install again.
  set_progress_callback(&test_callback);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { ProgressBridge::installCallbackIfNeeded(); });
  for (auto& t : threads) t.join();
  bridge::ffi::report_progress(std::string("X"), 1, 2);
  EXPECT_EQ(g_reports, std::vector<std::string>{"X"});
}

}  // namespace
}  // namespace tolvo::extension::test
