// The extension's layer on the real bridge against the loopback S3 bed (moto
// behind a front that checks every signature with botocore): configuration
// from the App Group, listings and stats through the bridge client, items
// made from the answers, and the secret key kept out of logs and children.
#include <atomic>
#include <mutex>

#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "common/child_process.h"
#include "common/http_client.h"
#include "common/json.h"
#include "extension/app_group_paths.h"
#include "extension/brask_bridge.h"
#include "extension/tolvo_file_provider_item.h"
#include "extension/tolvo_identifier.h"
#include "platform/fileprovider/dispatch_queue.h"
#include "platform/fileprovider/main_queue_pump.h"
#include "tests/extension/bed_config.h"
#include "tests/extension/extension_test_support.h"
#include "tests/support/s3_test_bed.h"
#include "tests/support/waiting.h"

namespace tolvo::extension::test {
namespace {

using test_support::S3TestBed;
using namespace std::chrono_literals;

// One bed serves the whole suite, so objects stored by one test can still be there for the next.
// The tests therefore keep to separate prefixes, "docs/" and "many/". Both also configure the
// "media" bucket first, which matters because the bridge holds on to its first configuration for
// the life of the process.
class BedWorld : public ExtensionWorld {
 protected:
  // Runs once, before the first test. If the bed does not start, bed_ stays null and SetUp stops
  // each test there.
  static void SetUpTestSuite() {
    auto bed = S3TestBed::start({.buckets = {"media", "other"}});
    ASSERT_TRUE(bed) << bed.error().message;
    bed_ = new S3TestBed(std::move(*bed));
    // Has to be in the environment before the first request, which is why it is set here and not
    // in a test.
    ASSERT_TRUE(fp::ProcessInfo::setEnvironmentValue(common::kExtraCaFileEnv, bed_->ca_file().string()));
  }
  static void TearDownTestSuite() {
    delete bed_;
    bed_ = nullptr;
  }
  // The base class goes first. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ExtensionWorld::SetUp();
    ASSERT_NE(bed_, nullptr);
    know_groups({{kGroup, "group"}});
  }
  // Adds a check to each test without its asking: whatever the test sent, the front must have
  // logged the signature as "ok". A request signed wrongly fails the test even if its answer
  // looked right, and the message gives method, path and reason.
  void TearDown() override {
    auto log = bed_->requests();
    ASSERT_TRUE(log);
    for (const auto& r : *log) EXPECT_EQ(r.signature, "ok") << r.method << " " << r.path << " " << r.reason;
    ExtensionWorld::TearDown();
  }

  std::string config_for(const std::string& bucket) const { return bed_config(*bed_, bucket); }

  static S3TestBed* bed_;
};

S3TestBed* BedWorld::bed_ = nullptr;

using Items = std::vector<ItemMetaPayload>;

// Goes from the configuration file to finished items in one pass. The order counts: the file is
// written, then the environment configured, then the first bridge call made, since that first
// configuration is the one the bridge keeps.
TEST_F(BedWorld, TheBucketThroughTheAppGroupConfiguration) {
  ASSERT_TRUE(bed_->put_object("media", "docs/a.txt", "hello"));
  ASSERT_TRUE(bed_->put_object("media", "docs/sub/b.txt", "x"));
  // The content type and the user metadata come back further down through userInfo and the
  // extended attributes. The slash in the value is there to show how the metadata JSON escapes it.
  ASSERT_TRUE(bed_->put_object("media", "top.txt", "top",
                               {{"Content-Type", "text/plain"}, {"x-amz-meta-originalfilename", "a/b.txt"}}));
  write("group/File Provider Storage/.tolvo-config.json", config_for("media"));

  AppGroupPaths::configureBraskBridgeEnvironment();
  AppGroupPaths::ensureCacheLayout();
  EXPECT_TRUE(fs::is_directory(home_ / "group" / "cache" / "hydrated"));

  auto listing = BraskBridge::callSingleArg<Items>("docs", "list_items", &list_items);
  ASSERT_TRUE(listing) << listing.error().localizedDescription();
  // Two objects, two entries, but not one for one: "docs/sub/b.txt" lies a level deeper, so the
  // listing shows its folder "docs/sub" in its place.
  ASSERT_EQ(listing->size(), 2u);
  // Keyed by path so that the checks do not depend on the listing's order. A missing path makes
  // at() throw, which fails the test.
  std::map<std::string, TolvoFileProviderItem> items;
  for (const auto& m : *listing) items.emplace(m.path, TolvoFileProviderItem(m));
  const auto& file = items.at("docs/a.txt");
  const auto& folder = items.at("docs/sub");
  EXPECT_EQ(TolvoIdentifier::path(file.itemIdentifier()), "docs/a.txt");
  EXPECT_EQ(TolvoIdentifier::path(folder.itemIdentifier()), "docs/sub");
  EXPECT_EQ(folder.itemIdentifier(), TolvoIdentifier::directoryIdentifier("docs/sub"));
  EXPECT_EQ(file.parentItemIdentifier(), TolvoIdentifier::directoryIdentifier("docs"));
  EXPECT_EQ(file.documentSize(), 5u);
  EXPECT_EQ(file.itemVersion().contentVersion, *file.meta().etag);
  EXPECT_EQ(file.capabilities().rawValue, 47u);
  EXPECT_EQ(folder.contentType(), fp::UTType::folder());

  auto top = BraskBridge::callSingleArg<ItemMetaPayload>("top.txt", "stat_item", &stat_item);
  ASSERT_TRUE(top) << top.error().localizedDescription();
  const TolvoFileProviderItem top_item(*top);
  // A path without a slash has the root container as its parent, not an identifier made from an
  // empty path.
  EXPECT_EQ(top_item.parentItemIdentifier(), fp::NSFileProviderRootContainerItemIdentifier);
  EXPECT_EQ(std::get<std::string>(top_item.userInfo()->at("s3.content_type")), "text/plain");
  // The "x-amz-meta-" prefix is gone from the key, and the slash in "a/b.txt" is written as "\/"
  // in the JSON text.
  EXPECT_EQ(top_item.extendedAttributes().at("user.tolvo.s3.metadata_json"), R"({"originalfilename":"a\/b.txt"})");

  // The empty path asks for the root, and its item must carry the framework's root identifier.
  auto root = BraskBridge::callSingleArg<ItemMetaPayload>("", "stat_item", &stat_item);
  ASSERT_TRUE(root);
  EXPECT_EQ(TolvoFileProviderItem(*root).filename(), "Media");
  EXPECT_EQ(TolvoFileProviderItem(*root).itemIdentifier(), fp::NSFileProviderRootContainerItemIdentifier);

  auto missing = BraskBridge::callSingleArg<ItemMetaPayload>("docs/missing.txt", "stat_item", &stat_item);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().domain(), BraskBridgeError::kDomain);
  EXPECT_EQ(missing.error().code(), 0);
  // any_cast throws if the bridged value is of another type, so this checks both that the original
  // error survives and what it says.
  EXPECT_EQ(std::any_cast<BraskBridgeError>(missing.error().bridgedValue()).message, "item not found: docs/missing.txt");
  EXPECT_NE(plugin_log_text().find("[fileprovider][extension:bridge] bridge stat_item failed: item not found: "
                                   "docs/missing.txt\n"),
            std::string::npos);

  // The secret key is in no log line, not in the environment, not in a child's.
  for (const auto& e : log_->entries()) EXPECT_EQ(e.message.find(bed_->secret_key()), std::string::npos) << e.message;
  EXPECT_EQ(plugin_log_text().find(bed_->secret_key()), std::string::npos);
  EXPECT_FALSE(fp::ProcessInfo::environmentValue("TOLVO_FILEPROVIDER_CONFIG_JSON"));
  common::ProcessSpec spec;
  // This program prints the environment it was given, so its output shows just what a child
  // process inherits from this one.
  spec.argv = {"/usr/bin/env"};
  auto env = common::run_and_capture(spec);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->out.find(bed_->secret_key()), std::string::npos);

  // A second extension object, with the host's configuration changed since:
  // the bridge keeps the configuration of the first until the process ends,
  // while the extension's own settings see the change at once.
  write("group/File Provider Storage/.tolvo-config.json", config_for("other"));
  AppGroupPaths::configureBraskBridgeEnvironment();
  auto again = BraskBridge::callSingleArg<Items>("docs", "list_items", &list_items);
  ASSERT_TRUE(again);
  // Nothing here stores objects in "other", so two entries can come only from "media", the bucket
  // configured first.
  EXPECT_EQ(again->size(), 2u);
}

// File number i holds i bytes, so "many/f3.txt" has size 3 and an answer delivered to the wrong
// call shows up as a wrong size. With 24 calls over 8 files, each file is asked for three times.
TEST_F(BedWorld, CallsFromTheGlobalQueueRunTogether) {
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(bed_->put_object("media", "many/f" + std::to_string(i) + ".txt", std::string(static_cast<std::size_t>(i), 'x')));
  }
  // Here the configuration lies at the top of the group folder, where the other test puts it under
  // "File Provider Storage".
  write("group/config.json", config_for("media"));
  AppGroupPaths::configureBraskBridgeEnvironment();

  constexpr int kCalls = 24;
  std::mutex mu;
  // The blocks collect texts under the lock instead of asserting on their own threads, and the
  // test thread reads them after the last block has counted itself done.
  std::vector<std::string> failures;
  std::atomic<int> done{0};
  for (int i = 0; i < kCalls; ++i) {
    // Everything but i is captured by reference, so these locals must outlive the blocks. i is
    // copied because the loop goes on changing it.
    fp::DispatchQueue::global(fp::DispatchQoS::userInitiated).async([&, i] {
      const std::string path = "many/f" + std::to_string(i % 8) + ".txt";
      auto r = BraskBridge::callSingleArg<ItemMetaPayload>(path, "stat_item", &stat_item);
      if (!r || r->size != static_cast<std::uint64_t>(i % 8)) {
        std::lock_guard<std::mutex> lock(mu);
        failures.push_back(path + (r ? " wrong size" : " " + r.error().localizedDescription()));
      }
      // Counted after any failure has been stored, so a full count means the list is complete. The
      // wake comes last, so that the waiting loop finds the new count when it looks again.
      ++done;
      fp::MainQueuePump::wake();
    });
  }
  ASSERT_TRUE(fp::MainQueuePump::runUntil([&] { return done.load() == kCalls; },
                                          std::chrono::steady_clock::now() + test_support::kWaitGuard));
  // front() is evaluated only if the check fails, that is, when the list has an entry.
  EXPECT_TRUE(failures.empty()) << failures.front();
  const std::string log = plugin_log_text();
  std::size_t ok_lines = 0;
  // Stepping one past each match keeps find from returning the same line for ever. Because the
  // newline is part of the search text, a line broken up by another thread's output would not be
  // counted.
  for (std::size_t at = 0; (at = log.find("bridge stat_item ok\n", at)) != std::string::npos; ++at) ++ok_lines;
  EXPECT_EQ(ok_lines, static_cast<std::size_t>(kCalls));
}

}  // namespace
}  // namespace tolvo::extension::test
