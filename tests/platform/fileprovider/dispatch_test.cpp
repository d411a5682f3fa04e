// Queues on real threads: serial order, unbounded global queues, and the
// main queue that runs only when the main thread drives it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fileprovider/dispatch_queue.h"
#include "platform/fileprovider/main_queue_pump.h"
#include "tests/support/waiting.h"

namespace tolvo::platform::fileprovider {
namespace {

using namespace std::chrono_literals;

using test_support::kWaitGuard;
using test_support::wait_until;

TEST(SerialQueue, RunsOneTaskAtATimeInOrder) {
  auto q = DispatchQueue::serial("com.tolvo.test.serial");
  EXPECT_EQ(q->label(), "com.tolvo.test.serial");
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::mutex mu;
  std::vector<int> order;
  // Submitted from several threads at once; each thread's tasks keep their order.
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        q->async([&, t, i] {
          if (running.fetch_add(1) != 0) overlapped = true;
          {
            std::lock_guard<std::mutex> lock(mu);
            order.push_back(t * 1000 + i);
          }
          running.fetch_sub(1);
        });
      }
    });
  }
  for (auto& p : producers) p.join();
  q->sync([] {});  // everything queued before has run
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 800u);
  std::vector<int> last(4, -1);
  for (int v : order) {
    EXPECT_GT(v % 1000, last[static_cast<std::size_t>(v / 1000)]);
    last[static_cast<std::size_t>(v / 1000)] = v % 1000;
  }
}

TEST(SerialQueue, SyncFromItsOwnTaskRunsInPlaceAndReturnsValues) {
  auto q = DispatchQueue::serial("com.tolvo.test.nested");
  const int v = q->syncValue([&] { return q->syncValue([] { return 41; }) + 1; });
  EXPECT_EQ(v, 42);
}

TEST(SerialQueue, QueuedTasksKeepTheQueueAlive) {
  std::atomic<bool> ran{false};
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  {
    auto q = DispatchQueue::serial("com.tolvo.test.alive");
    q->async([&] { std::lock_guard<std::mutex> lock(gate); });
    q->async([&] { ran = true; });
  }
  hold.unlock();
  EXPECT_TRUE(wait_until([&] { return ran.load(); }));
}

TEST(GlobalQueue, BlockingTasksAllRunAtOnce) {
  // Each task waits until every task has started: a pool with a fixed number
  // of workers below the task count would never finish.
  constexpr int kTasks = 96;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, finished = 0;
  for (int i = 0; i < kTasks; ++i) {
    DispatchQueue::global(DispatchQoS::userInitiated).async([&] {
      std::unique_lock<std::mutex> lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return started == kTasks; });
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, kWaitGuard, [&] { return finished == kTasks; }));
}

TEST(GlobalQueue, LabelsFollowTheQualityOfService) {
  EXPECT_EQ(DispatchQueue::global(DispatchQoS::userInitiated).label(), "com.apple.root.user-initiated-qos");
  EXPECT_EQ(DispatchQueue::global(DispatchQoS::userInitiated).qos(), DispatchQoS::userInitiated);
  EXPECT_NE(&DispatchQueue::global(DispatchQoS::utility), &DispatchQueue::global(DispatchQoS::background));
}

TEST(MainQueue, RunsOnlyWhenTheMainThreadPumps) {
  ASSERT_TRUE(isMainThread());
  std::atomic<bool> ran{false};
  std::atomic<bool> on_main{false};
  std::thread worker([&] {
    EXPECT_FALSE(isMainThread());
    DispatchQueue::main().async([&] {
      on_main = isMainThread();
      ran = true;
    });
  });
  worker.join();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran);  // nobody pumped yet
  EXPECT_EQ(MainQueuePump::drain(), 1u);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(on_main);
  EXPECT_EQ(MainQueuePump::drain(), 0u);
}

TEST(MainQueue, SyncFromAnotherThreadWaitsForThePump) {
  std::atomic<int> phase{0};
  std::thread worker([&] {
    DispatchQueue::main().sync([&] { phase = isMainThread() ? 1 : -1; });
    phase = phase * 10;  // only after the main thread ran the task
  });
  EXPECT_TRUE(
      MainQueuePump::runUntil([&] { return phase.load() == 10; }, std::chrono::steady_clock::now() + kWaitGuard));
  worker.join();
  EXPECT_EQ(phase, 10);
}

TEST(MainQueue, SyncOnTheMainThreadRunsInPlace) {
  int v = 0;
  DispatchQueue::main().sync([&] { v = 1; });
  EXPECT_EQ(v, 1);
  // Tasks queued by a task run in the same drain.
  DispatchQueue::main().async([&] { DispatchQueue::main().async([&] { v = 2; }); });
  EXPECT_EQ(MainQueuePump::drain(), 2u);
  EXPECT_EQ(v, 2);
}

TEST(MainQueue, RunUntilStopsAtItsDeadlineAndWakesEarly) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(MainQueuePump::runUntil([] { return false; }, start + 120ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);

  // A condition that turns true without any task: wake() ends the wait at
  // once instead of at the next periodic check.
  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    flag = true;
    MainQueuePump::wake();
  });
  EXPECT_TRUE(MainQueuePump::runUntil([&] { return flag.load(); }, std::chrono::steady_clock::now() + kWaitGuard));
  setter.join();
}

TEST(MainQueueDeathTest, PumpingOffTheMainThreadIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::thread t([] { (void)MainQueuePump::drain(); });
        t.join();
      },
      "called off the main thread");
}

}  // namespace
}  // namespace tolvo::platform::fileprovider
