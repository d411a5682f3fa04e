// The unified log's sinks and the manager's enumerator signals, as a host
// sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/fileprovider/file_provider_manager.h"
#include "platform/fileprovider/file_provider_types.h"
#include "platform/fileprovider/unified_log.h"
#include "platform/fileprovider/unified_log_capture.h"
#include "tests/support/waiting.h"

namespace tolvo::platform::fileprovider {
namespace {

using namespace std::chrono_literals;

// Checks what a host can observe of two process-wide services, the log sink and the registry of
// attached domains, and then the numeric values of the option sets. Log entries pass from an OSLog
// object to whichever sink is installed, so a test installs its clock and sink before logging.
// Signals pass from a manager to the handler attached for its domain, and the handler's completion
// reports back to the caller. Handlers and completions may run on other threads, so the tests
// guard shared data and wait for the outcome before their locals go away.
TEST(UnifiedLog, CapturedEntriesKeepLevelSubsystemAndCategory) {
  // A fixed clock lets the entry's date be compared exactly.
  installDateSource([] { return dateSince1970(1741064767); });
  auto capture = std::make_shared<CapturedOSLog>();
  // Installing a sink hands back the one it replaces, and the assertion expects that one to exist.
  auto previous = installOSLogSink(capture);
  ASSERT_TRUE(previous);
  OSLog("com.drovane.tolvo.fileprovider.extension", "tolvodiag").log(OSLogType::error, "two\nlines");
  const auto entries = capture->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, OSLogType::error);
  EXPECT_EQ(entries[0].subsystem, "com.drovane.tolvo.fileprovider.extension");
  EXPECT_EQ(entries[0].category, "tolvodiag");
  EXPECT_EQ(entries[0].message, "two\nlines");
  EXPECT_EQ(entries[0].date, dateSince1970(1741064767));
  EXPECT_TRUE(capture->contains("tolvodiag", "two"));
  // Category and text must both match: "two" is in the message, but under another category.
  EXPECT_FALSE(capture->contains("runtime", "two"));
}

TEST(UnifiedLog, StandardErrorGetsOneWholeLinePerEntry) {
  installDateSource([] { return dateSince1970(1741064767); });
  // A null sink sends entries to standard error, where the capture below picks them up.
  installOSLogSink(nullptr);
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Thread number and letter belong together: thread 2 logs under "cat2" and writes 200 times
      // 'c'. A line mixed from two threads would therefore not match.
      const OSLog log("sub", "cat" + std::to_string(t));
      for (int i = 0; i < 50; ++i) log.log(OSLogType::standard, std::string(200, static_cast<char>('a' + t)));
    });
  }
  for (auto& t : threads) t.join();
  const std::string out = ::testing::internal::GetCapturedStderr();
  std::size_t lines = 0, start = 0;
  // Steps from newline to newline. Text after the last newline is not counted, so an unfinished
  // line would show up as a wrong total.
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    const std::string line = out.substr(start, nl - start);
    // The last letter tells which thread wrote the line: 'c' - 'a' is 2, so "cat2" is expected.
    // The '?' avoids calling back() on an empty line and makes the comparison fail instead.
    const char c = line.empty() ? '?' : line.back();
    EXPECT_EQ(line, "2025-03-04T05:06:07.000Z <Default> [sub:cat" + std::to_string(c - 'a') + "] " +
                        std::string(200, c));
  }
  EXPECT_EQ(lines, 400u);
}

// A manager can be had for a domain just while a host is attached to it, so the lookup is empty
// before attaching, for an unknown identifier and after detaching.
TEST(Manager, SignalsReachTheAttachedHostOnly) {
  const NSFileProviderDomain domain{"com.tolvo.fileprovider.test", "Test"};
  EXPECT_FALSE(NSFileProviderManager::forDomain(domain));

  std::mutex mu;
  std::vector<std::string> signalled;
  NSFileProviderManager::attachDomain(domain.identifier,
                                      [&](const NSFileProviderItemIdentifier& container,
                                          NSFileProviderManager::SignalCompletion completion) {
                                        {
                                          // The lock covers the push alone and is released before
                                          // the completion runs, so foreign code is not called
                                          // with the mutex held.
                                          std::lock_guard<std::mutex> lock(mu);
                                          signalled.push_back(container);
                                        }
                                        completion(container == "bad" ? std::optional<NSError>(NSError("X", 1))
                                                                      : std::nullopt);
                                      });
  auto manager = NSFileProviderManager::forDomain(domain);
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->domain().displayName, "Test");
  EXPECT_FALSE(NSFileProviderManager::forDomain({"other", ""}));

  std::atomic<int> ok{0}, failed{0};
  manager->signalEnumerator(NSFileProviderWorkingSetContainerItemIdentifier,
                            [&](std::optional<NSError> e) { (e ? failed : ok)++; });
  manager->signalEnumerator("bad", [&](std::optional<NSError> e) { (e ? failed : ok)++; });
  // Besides giving the counts time to settle, this wait keeps the counters alive until both
  // completions have used them.
  EXPECT_TRUE(test_support::wait_until([&] { return ok + failed == 2; }));
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(failed, 1);
  {
    std::lock_guard<std::mutex> lock(mu);
    // The two signals may arrive in either order. Sorting by bytes puts 'N' before 'b'.
    std::sort(signalled.begin(), signalled.end());
    EXPECT_EQ(signalled, (std::vector<std::string>{"NSFileProviderWorkingSetContainerItemIdentifier", "bad"}));
  }
  NSFileProviderManager::detachDomain(domain.identifier);
  EXPECT_FALSE(NSFileProviderManager::forDomain(domain));
}

// The handler blocks until the test releases it, so signalEnumerator has to return without waiting
// for the handler, or the test would hang here.
TEST(Manager, AHostSeesWhetherSignalsAreStillOnTheirWay) {
  const NSFileProviderDomain domain{"com.tolvo.fileprovider.inflight", "Test"};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  NSFileProviderManager::attachDomain(domain.identifier,
                                      [&](const NSFileProviderItemIdentifier&, NSFileProviderManager::SignalCompletion done) {
                                        std::unique_lock<std::mutex> lock(mu);
                                        // The predicate also covers a handler that starts after
                                        // the release, when the notification has already passed.
                                        cv.wait(lock, [&] { return release; });
                                        done(std::nullopt);
                                      });
  // The count is shared by the whole process, so signals left over from another test would break
  // this.
  EXPECT_EQ(NSFileProviderManager::signalsInFlight(), 0u);
  NSFileProviderManager::forDomain(domain)->signalEnumerator("c", [](std::optional<NSError>) {});
  // The signal counts from the moment the call returns, whether or not the handler has started.
  EXPECT_EQ(NSFileProviderManager::signalsInFlight(), 1u);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(test_support::wait_until([] { return NSFileProviderManager::signalsInFlight() == 0; }));
  EXPECT_EQ(NSFileProviderManager::signalsInFlight(), 0u);
  NSFileProviderManager::detachDomain(domain.identifier);
}

// The sum is 1 + 2 + 4 + 8 + 32 = 47, and evicting adds 64 to make 111. The missing 16 is
// trashing. Enumerating content shares its bit with reading, so it is contained without being
// named.
TEST(OptionSets, RawValuesAreTheFrameworks) {
  const auto writable = NSFileProviderItemCapabilitiesAllowsReading | NSFileProviderItemCapabilitiesAllowsWriting |
                        NSFileProviderItemCapabilitiesAllowsReparenting |
                        NSFileProviderItemCapabilitiesAllowsRenaming | NSFileProviderItemCapabilitiesAllowsDeleting;
  EXPECT_EQ(writable.rawValue, 47u);
  EXPECT_EQ((writable | NSFileProviderItemCapabilitiesAllowsEvicting).rawValue, 111u);
  EXPECT_TRUE(writable.contains(NSFileProviderItemCapabilitiesAllowsContentEnumerating));
  EXPECT_FALSE(writable.contains(NSFileProviderItemCapabilitiesAllowsTrashing));
  const auto changed = NSFileProviderItemFilename | NSFileProviderItemParentItemIdentifier;
  EXPECT_EQ(changed.rawValue, 6u);
  EXPECT_FALSE(changed.contains(NSFileProviderItemContents));
}

}  // namespace
}  // namespace tolvo::platform::fileprovider
