// One extension process against the loopback S3 bed, driven through the
// daemon piece that the host and the mount share: a home folder of its own
// (the App Group container under it), the unified log captured, the bed's
// request log to see what reached the server, and the enumerator signals the
// extension sent. Built once per test process, on the main thread, by the
// global environment (the bridge takes its configuration once per process):
//
//   // in the one test file of the binary that owns it:
//   const auto* const kWorld = ::testing::AddGlobalTestEnvironment(new DaemonBedEnvironment);
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.h"
#include "common/json.h"
#include "extension/daemon/file_provider_daemon.h"
#include "extension/daemon/item_description.h"
#include "extension/daemon/pending.h"
#include "extension/extension_logger.h"
#include "extension/file_provider_extension.h"
#include "tests/extension/bed_config.h"
#include "tests/extension/extension_test_support.h"
#include "tests/support/s3_test_bed.h"

namespace tolvo::extension::test {

using daemon::FileProviderDaemon;
using daemon::ItemPtr;
using daemon::Pending;
using test_support::S3TestBed;

class DaemonBed : public ::testing::Test {
 public:
  static constexpr char kBucket[] = "media";

  static void startWorld() {
    home_ = new test_support::TempDir;
    ASSERT_TRUE(fp::ProcessInfo::setEnvironmentValue("HOME", home_->path().string()));
    ASSERT_TRUE(fp::ProcessInfo::setEnvironmentValue("TOLVO_PLUGIN_LOG_PATH", plugin_log().string()));
    // The extension's own temporary files land here, where a test can see them.
    fs::create_directories(home_->path() / "tmp");
    ASSERT_TRUE(fp::ProcessInfo::setEnvironmentValue("TMPDIR", (home_->path() / "tmp").string()));
    for (const char* name : {"TOLVO_FILEPROVIDER_CONFIG_JSON", "TOLVO_FILEPROVIDER_CONFIG",
                             "TOLVO_FILEPROVIDER_GROUP_CONTAINER"}) {
      ASSERT_TRUE(fp::ProcessInfo::setEnvironmentValue(name, std::nullopt));
    }
    log_ = new std::shared_ptr<fp::CapturedOSLog>(std::make_shared<fp::CapturedOSLog>());
    fp::installOSLogSink(*log_);

    auto bed = S3TestBed::start({.buckets = {kBucket}});
    ASSERT_TRUE(bed) << bed.error().message;
    bed_ = new S3TestBed(std::move(*bed));
    ASSERT_TRUE(fp::ProcessInfo::setEnvironmentValue(common::kExtraCaFileEnv, bed_->ca_file().string()));

    write_config(false);
    daemon_ = new FileProviderDaemon(FileProviderExtension::create, {.on_signal = [](const std::string& container) {
                                       std::lock_guard<std::mutex> lock(signals_mu_);
                                       signals_.push_back(container);
                                     }});
  }

  static void stopWorld() {
    if (daemon_ != nullptr) daemon_->run([] { return true; });
    delete daemon_;
    daemon_ = nullptr;
    delete bed_;
    bed_ = nullptr;
    TolvoExtensionLogger::queue().sync([] {});
    fp::installOSLogSink(nullptr);
    delete home_;
    home_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(daemon_, nullptr) << "the DaemonBedEnvironment did not start";
    write_config(false);
    settle();
    ASSERT_TRUE(bed_->clear_requests());
    (*log_)->clear();
    std::lock_guard<std::mutex> lock(signals_mu_);
    signals_.clear();
  }

  void TearDown() override {
    settle();
    auto log = bed_->requests();
    ASSERT_TRUE(log);
    for (const auto& r : *log) EXPECT_EQ(r.signature, "ok") << r.method << " " << r.path << " " << r.reason;
  }

  static fs::path container() {
    return home_->path() / "Library" / "Group Containers" / "QM7ZX2RLT4.group.com.tolvo.fileprovider";
  }
  static fs::path plugin_log() { return home_->path() / "logs" / "plugin.log"; }

  // The host application's configuration in the App Group. The bridge keeps
  // the one it was handed at start; the extension reads this one afresh.
  static void write_config(bool read_only) {
    fs::create_directories(container());
    std::ofstream(container() / "config.json") << bed_config(*bed_, kBucket, read_only);
  }

  // Until every call has answered, every progress object has finished and
  // every signal has been handed over.
  static void settle() { daemon_->run([] { return true; }); }

  static std::vector<std::string> signals() {
    std::lock_guard<std::mutex> lock(signals_mu_);
    return signals_;
  }

  static std::vector<test_support::LoggedRequest> requests() {
    auto log = bed_->requests();
    EXPECT_TRUE(log);
    return log.value_or(std::vector<test_support::LoggedRequest>{});
  }

  static std::string plugin_log_text() {
    TolvoExtensionLogger::queue().sync([] {});
    return read_file(plugin_log());
  }

  // The calls, each waited for on the main thread (which keeps the main
  // queue running meanwhile).
  static fp::NSResult<ItemPtr> lookup(const std::string& identifier) {
    Pending<fp::NSResult<ItemPtr>> p;
    daemon_->item(identifier, p.resolver());
    return p.wait();
  }
  static fp::NSResult<daemon::FetchedContents> fetch(const std::string& identifier,
                                                     std::vector<std::pair<std::int64_t, std::int64_t>>* progress = nullptr) {
    Pending<fp::NSResult<daemon::FetchedContents>> p;
    daemon_->fetch_contents(
        identifier,
        [progress](std::int64_t done, std::int64_t total) {
          if (progress != nullptr) progress->emplace_back(done, total);
        },
        p.resolver());
    auto out = p.wait();
    settle();
    return out;
  }
  static fp::NSResult<ItemPtr> create(const std::string& parent, const std::string& name, bool folder,
                                      std::optional<fs::path> contents = std::nullopt) {
    Pending<fp::NSResult<ItemPtr>> p;
    daemon_->create_item(daemon::describe_new_item(parent, name, folder), std::move(contents), nullptr, p.resolver());
    auto out = p.wait();
    settle();
    return out;
  }
  static fp::NSResult<ItemPtr> modify(const std::string& identifier, std::optional<std::string> parent,
                                      std::optional<std::string> name, std::optional<fs::path> contents = std::nullopt) {
    fp::NSFileProviderItemFields changed;
    if (contents) changed = changed | fp::NSFileProviderItemContents;
    if (name) changed = changed | fp::NSFileProviderItemFilename;
    if (parent) changed = changed | fp::NSFileProviderItemParentItemIdentifier;
    Pending<fp::NSResult<ItemPtr>> p;
    daemon_->modify_item(daemon::describe_existing_item(identifier, parent, name), changed, std::move(contents),
                         nullptr, p.resolver());
    auto out = p.wait();
    settle();
    return out;
  }
  static fp::NSResult<void> remove(const std::string& identifier) {
    Pending<fp::NSResult<void>> p;
    daemon_->delete_item(identifier, p.resolver());
    auto out = p.wait();
    settle();
    return out;
  }

  // Enumerations block their thread, as the framework's do: made on
  // another thread while this one keeps the main queue running.
  template <class F>
  static auto off_main(F f) {
    Pending<decltype(f())> p;
    std::thread t([&] { p.resolver()(f()); });
    auto out = p.wait();
    t.join();
    return out;
  }
  static fp::NSResult<std::vector<ItemPtr>> enumerate(const std::string& container) {
    return off_main([&] { return daemon_->enumerate_items(container); });
  }
  static fp::NSResult<daemon::EnumeratedChanges> changes(const std::string& container,
                                                         const fp::NSFileProviderSyncAnchor& anchor) {
    return off_main([&] { return daemon_->enumerate_changes(container, anchor); });
  }
  static fp::NSFileProviderSyncAnchor anchor_now() {
    return off_main([] { return daemon_->current_sync_anchor(fp::NSFileProviderRootContainerItemIdentifier); })
        .value_or(std::nullopt)
        .value_or(fp::NSFileProviderSyncAnchor{});
  }

  static test_support::TempDir* home_;
  static S3TestBed* bed_;
  static std::shared_ptr<fp::CapturedOSLog>* log_;
  static FileProviderDaemon* daemon_;
  static std::mutex signals_mu_;
  static std::vector<std::string> signals_;
};

class DaemonBedEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { DaemonBed::startWorld(); }
  void TearDown() override { DaemonBed::stopWorld(); }
};

inline test_support::TempDir* DaemonBed::home_ = nullptr;
inline S3TestBed* DaemonBed::bed_ = nullptr;
inline std::shared_ptr<fp::CapturedOSLog>* DaemonBed::log_ = nullptr;
inline FileProviderDaemon* DaemonBed::daemon_ = nullptr;
inline std::mutex DaemonBed::signals_mu_;
inline std::vector<std::string> DaemonBed::signals_;

}  // namespace tolvo::extension::test
