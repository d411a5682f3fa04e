// The extension's entry points on the real bridge against the loopback S3
// bed, driven as the system drives them: enumerations, item lookups, the
// fetch road, and every refusal that must leave the bucket untouched.
#include <set>

#include "extension/change_journal.h"
#include "extension/file_provider_extension.h"
#include "extension/progress_bridge.h"
#include "tests/extension/daemon_bed_support.h"
#include "tests/support/waiting.h"

namespace tolvo::extension::test {
namespace {

// Registered while the program's globals are set up, ahead of the test run. GoogleTest takes
// ownership of the object, and the variable exists just to make the call happen.
const auto* const kWorld = ::testing::AddGlobalTestEnvironment(new DaemonBedEnvironment);

const std::string kRoot = fp::NSFileProviderRootContainerItemIdentifier;
const std::string kWorkingSet = fp::NSFileProviderWorkingSetContainerItemIdentifier;

// emplace keeps the first of two items with the same name, so a duplicate in a listing shows up as
// a size smaller than expected.
std::map<std::string, ItemPtr> by_name(const std::vector<ItemPtr>& items) {
  std::map<std::string, ItemPtr> out;
  for (const auto& item : items) out.emplace(item->filename(), item);
  return out;
}

// Reduces the request log to the kinds of request seen. Comparing the whole set proves that no
// write was among them, however many reads there were.
std::set<std::string> methods_of(const std::vector<test_support::LoggedRequest>& log) {
  std::set<std::string> out;
  for (const auto& r : log) out.insert(r.method);
  return out;
}

using Enumeration = DaemonBed;

TEST_F(Enumeration, FoldersListFromTheBucketAndOddContainersListTheRoot) {
  ASSERT_TRUE(bed_->put_object(kBucket, "enum/a.txt", "hello"));
  ASSERT_TRUE(bed_->put_object(kBucket, "enum/sub/b.txt", "x"));
  // A key ending in a slash with no bytes is how an empty folder exists in the bucket.
  ASSERT_TRUE(bed_->put_object(kBucket, "enum/empty/", ""));
  ASSERT_TRUE(bed_->put_object(kBucket, "top.txt", "top"));

  auto folder = enumerate(folder_id("enum"));
  ASSERT_TRUE(folder) << folder.error().localizedDescription();
  const auto items = by_name(*folder);
  // The three names come from three shapes of key: "a.txt" from a plain object, "sub" from a key
  // one level further down, "empty" from the key that ends in a slash.
  ASSERT_EQ(items.size(), 3u);
  const auto& file = *items.at("a.txt");
  EXPECT_EQ(file.itemIdentifier(), file_id("enum/a.txt"));
  EXPECT_EQ(file.parentItemIdentifier(), folder_id("enum"));
  EXPECT_EQ(file.documentSize(), 5u);
  EXPECT_EQ(file.capabilities().rawValue, 47u);
  EXPECT_EQ(items.at("sub")->itemIdentifier(), folder_id("enum/sub"));
  EXPECT_TRUE(items.at("sub")->contentType()->conforms(fp::UTType::folder()));

  auto empty = enumerate(folder_id("enum/empty"));
  ASSERT_TRUE(empty);
  // The folder's own "enum/empty/" key must not show up as a child of itself.
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(plugin_log_text().find("[fileprovider][extension:enumerate] enumerateItems ok container=enum/empty count=0\n") !=
              std::string::npos);

  // The working set and both names of the root list the root.
  for (const std::string& container : std::vector<std::string>{kRoot, kWorkingSet, "root"}) {
    SCOPED_TRACE(container);
    auto root = enumerate(container);
    ASSERT_TRUE(root) << root.error().localizedDescription();
    const auto top = by_name(*root);
    ASSERT_TRUE(top.count("top.txt"));
    // Even when the listing was asked for through the working set, the item names the root as its
    // parent.
    EXPECT_EQ(top.at("top.txt")->parentItemIdentifier(), kRoot);
    EXPECT_TRUE(top.count("enum"));
  }
  // A file, the trash and identifiers of no known form are no folder to list
  // (never the root's listing in their place).
  for (const std::string& container : std::vector<std::string>{
           "garbage", "tolvo_%%", fp::NSFileProviderTrashContainerItemIdentifier, file_id("enum/a.txt")}) {
    SCOPED_TRACE(container);
    auto refused = enumerate(container);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().domain(), fp::NSFileProviderErrorDomain);
    // All four are refused with the same code, whether the identifier cannot be read, is the trash
    // or names a file.
    EXPECT_EQ(refused.error().code(), fp::NSFileProviderErrorNoSuchItem);
  }
  // Listings come from the bucket, never a write.
  EXPECT_EQ(methods_of(requests()), std::set<std::string>{"GET"});
}

// Makes the bucket answer 500 and checks the failure in three places: the error the observer
// receives, the bridge error kept beneath it, and both logs.
TEST_F(Enumeration, AFailedListingEndsWithTheMappedError) {
  ASSERT_TRUE(bed_->add_fault({.method = "GET", .path = "^/media", .action = test_support::FaultAction::kRespond,
                               .status = 500, .body = "<Error><Code>InternalError</Code></Error>"}));
  auto failed = enumerate(folder_id("broken-listing"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().domain(), fp::NSFileProviderErrorDomain);
  EXPECT_EQ(failed.error().code(), -1004);
  // Fatal, since the next check looks inside the underlying error.
  ASSERT_TRUE(failed.error().underlyingError());
  EXPECT_EQ(failed.error().underlyingError()->domain(), "TolvoFileProviderExtension.BraskBridgeError");
  EXPECT_TRUE((*log_)->contains("tolvodiag", "bridge operation failed: BraskBridgeError.failed("));
  EXPECT_NE(plugin_log_text().find("enumerateItems failed container=broken-listing error="), std::string::npos);
  // The bed is shared with the tests that follow, and a fault left in place could answer one of
  // their requests.
  ASSERT_TRUE(bed_->clear_faults());
}

// Asks the journal for changes with three kinds of anchor: one ahead of it, the present one, and
// one of the wrong length. None of them may cause a request to the bucket.
TEST_F(Enumeration, AnchorsTheJournalCannotAnswerAreExpired) {
  const auto now = anchor_now();
  ASSERT_EQ(now.rawValue.size(), 8u);
  // An anchor from the future (an earlier process's journal) would miss changes.
  auto ahead = changes(kRoot, TolvoChangeJournal::syncAnchor(TolvoChangeJournal::version(now) + 5));
  // An anchor five versions ahead must fail. An empty list of changes would tell the system that
  // it is up to date when it may not be.
  ASSERT_FALSE(ahead);
  EXPECT_EQ(ahead.error().domain(), fp::NSFileProviderErrorDomain);
  EXPECT_EQ(ahead.error().code(), fp::NSFileProviderErrorSyncAnchorExpired);
  // The current anchor has nothing new; an anchor of another length counts as 0.
  auto current = changes(kWorkingSet, now);
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->updated.empty());
  EXPECT_TRUE(current->deleted.empty());
  // With nothing new, the anchor must not move, or the system would see a change where there was
  // none.
  EXPECT_EQ(current->anchor, now);
  // The length is given because the text begins with a zero byte, where a plain C string would
  // end.
  EXPECT_TRUE(changes(kRoot, {std::string("\0\0\0\1", 4)}));
  EXPECT_TRUE(requests().empty());
}

using ItemLookup = DaemonBed;

// Covers identifiers that mean the root, identifiers refused as unknown, a file that exists and
// one that does not. The last goes to the extension directly, because the progress object it
// returns is part of what is checked.
TEST_F(ItemLookup, TheRootFilesAndMissingItems) {
  ASSERT_TRUE(bed_->put_object(kBucket, "lookup/a.txt", "hello"));
  for (const std::string& id : std::vector<std::string>{kRoot, "root", kWorkingSet}) {
    SCOPED_TRACE(id);
    auto root = lookup(id);
    ASSERT_TRUE(root) << root.error().localizedDescription();
    // Whichever of the three names was asked for, the item answers with the root's own identifier,
    // the working set's included.
    EXPECT_EQ((*root)->itemIdentifier(), kRoot);
    EXPECT_EQ((*root)->filename(), "Media");
    EXPECT_EQ((*root)->capabilities().rawValue, 3u);
  }
  for (const std::string& id :
       std::vector<std::string>{"tolvo_%%", "garbage", "tolvo_eDpsb29rdXAvYS50eHQ" /* x:lookup/a.txt */}) {
    SCOPED_TRACE(id);
    auto refused = lookup(id);
    ASSERT_FALSE(refused);
    // An identifier that cannot be turned into a path gets the same code as a missing item.
    EXPECT_EQ(refused.error().code(), fp::NSFileProviderErrorNoSuchItem);
  }
  auto file = lookup(file_id("lookup/a.txt"));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->filename(), "a.txt");
  EXPECT_EQ((*file)->parentItemIdentifier(), folder_id("lookup"));

  // Looked up straight on the extension: the progress object is published
  // when it comes back and has finished once the answer is in.
  Pending<std::optional<fp::NSError>> answer;
  // The completion handler may run after this call has returned, so it just hands the error to the
  // pending answer, and the test waits for that below.
  auto progress = daemon_->extension().item(file_id("lookup/missing.txt"), {},
                                             [resolve = answer.resolver()](ItemPtr item, std::optional<fp::NSError> e) {
                                               EXPECT_FALSE(item);
                                               resolve(std::move(e));
                                             });
  EXPECT_TRUE(progress->isPublished());
  const auto missing = answer.wait();
  // The answer and the end of the progress are two separate events, so having the first does not
  // prove the second. The wait keeps the checks below from running in between.
  EXPECT_TRUE(fp::MainQueuePump::runUntil([&] { return !progress->isPublished(); },
                                          std::chrono::steady_clock::now() + test_support::kWaitGuard));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->domain(), fp::NSFileProviderErrorDomain);
  EXPECT_EQ(missing->code(), fp::NSFileProviderErrorNoSuchItem);
  // Code 0 is the bridge's failed case, still readable beneath the code meant for the framework.
  EXPECT_EQ(missing->underlyingError()->code(), 0);
  EXPECT_FALSE(progress->isPublished());
  // A lookup that fails must also bring its progress to the end, or the system would show it as
  // still running.
  EXPECT_EQ(progress->completedUnitCount(), progress->totalUnitCount());
  EXPECT_NE(plugin_log_text().find("item(for:) failed path=lookup/missing.txt error="), std::string::npos);
  EXPECT_TRUE((*log_)->contains("tolvodiag", "BraskBridgeError.failed(item not found: lookup/missing.txt)"));
  // Lookups record nothing and signal nothing.
  EXPECT_TRUE(signals().empty());
}

using Fetch = DaemonBed;

// Lets the stat succeed and the download fail, then checks what is left behind: folders but no
// file, an unmoved anchor, no signal, and a progress that has ended.
TEST_F(Fetch, AFetchThatFailsFinishesItsProgressAndRecordsNothing) {
  const std::string body(300 * 1024, 'f');
  ASSERT_TRUE(bed_->put_object(kBucket, "fetch/deep/er/a.bin", body));
  // The fault matches GET on this one key, so the HEAD that gives the size still gets through.
  // Being persistent, it also meets any further attempt at the same download.
  ASSERT_TRUE(bed_->add_fault({.method = "GET", .path = test_support::exact_path("/media/fetch/deep/er/a.bin"),
                               .action = test_support::FaultAction::kRespond, .status = 500,
                               .body = "<Error><Code>InternalError</Code></Error>", .persistent = true}));
  // Taken before the fetch, so that comparing it afterwards shows whether the journal gained an
  // entry.
  const auto before = anchor_now();

  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  auto fetched = fetch(file_id("fetch/deep/er/a.bin"), &progress);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().domain(), fp::NSFileProviderErrorDomain);
  EXPECT_EQ(fetched.error().code(), -1004);
  EXPECT_EQ(fetched.error().underlyingError()->domain(), "TolvoFileProviderExtension.BraskBridgeError");
  // The total came from the stat; the progress object still finished.
  ASSERT_FALSE(progress.empty());
  const std::int64_t size = static_cast<std::int64_t>(body.size());
  // The last report is 307200 of 307200 although the download failed. A full progress means that
  // the work has ended, not that the file is there.
  EXPECT_EQ(progress.back(), std::make_pair(size, size));
  // The local folders were made under "File Provider Storage"; no file.
  EXPECT_TRUE(fs::is_directory(container() / "File Provider Storage" / "fetch" / "deep" / "er"));
  // A failed download must not leave a partial file that could be taken for the real one.
  EXPECT_FALSE(fs::exists(container() / "File Provider Storage" / "fetch" / "deep" / "er" / "a.bin"));
  EXPECT_EQ(anchor_now(), before);
  EXPECT_TRUE(signals().empty());
  EXPECT_NE(plugin_log_text().find("startProvidingItem failed path=fetch/deep/er/a.bin error="), std::string::npos);
  // A persistent fault stays until it is cleared, and the bed outlives this test.
  ASSERT_TRUE(bed_->clear_faults());
}

using Refusals = DaemonBed;

// Tries five changes against a read-only domain. Each must fail with the Cocoa error as it is, not
// wrapped in the file provider domain, and without a single request or signal.
TEST_F(Refusals, AReadOnlyDomainRefusesEveryMutationBeforeAnyRequest) {
  ASSERT_TRUE(bed_->put_object(kBucket, "ro/a.txt", "hello"));
  write_config(true);
  test_support::TempDir local;
  const auto contents = local.write("new.txt", "new");
  ASSERT_TRUE(contents);
  // Drops what the setup logged, so that the empty log expected below speaks for the attempts
  // alone.
  ASSERT_TRUE(bed_->clear_requests());

  // Turns results of different types into one optional error, so that they fit in one list. An
  // attempt that wrongly succeeds becomes an empty optional, which the loop reports under its
  // name.
  auto failure = [](const auto& result) { return result ? std::optional<fp::NSError>() : result.error(); };
  // A braced list is evaluated from first to last, so all five attempts have been made by the time
  // the loop starts.
  const std::vector<std::pair<std::string, std::optional<fp::NSError>>> attempts = {
      {"create file", failure(create(folder_id("ro"), "new.txt", false, *contents))},
      {"create folder", failure(create(folder_id("ro"), "dir", true))},
      {"rename", failure(modify(file_id("ro/a.txt"), std::nullopt, "b.txt"))},
      {"new contents", failure(modify(file_id("ro/a.txt"), std::nullopt, std::nullopt, *contents))},
      {"delete", failure(remove(file_id("ro/a.txt")))},
  };
  for (const auto& [what, result] : attempts) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->domain(), fp::NSCocoaErrorDomain);
    EXPECT_EQ(result->code(), 513);
    EXPECT_EQ(result->localizedDescription(), "This FileProvider domain is read-only.");
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(signals().empty());
  const std::string log = plugin_log_text();
  for (const char* line : {"createItem failed error=This FileProvider domain is read-only.\n",
                           "modifyItem failed error=This FileProvider domain is read-only.\n",
                           "deleteItem failed path=ro/a.txt error=This FileProvider domain is read-only.\n"}) {
    // The lines for creating and modifying name no path, while the one for deleting does.
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // Reading goes on, and items say what they allow.
  auto item = lookup(file_id("ro/a.txt"));
  // This lookup comes after the check for an empty request log because it does reach the bucket.
  // The file now shows capabilities of 1, where files in a writable domain show 47.
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)->capabilities().rawValue, 1u);
}

// Tries each bad name both as a new file and as a rename of an existing one, since both ways would
// end in a key. The refusal has to come before any request.
TEST_F(Refusals, NamesThatWouldReachTheBucketAsAnotherNameAreRefused) {
  ASSERT_TRUE(bed_->put_object(kBucket, "names/a.txt", "hello"));
  ASSERT_TRUE(bed_->clear_requests());
  // Besides plain blanks and a newline, the list has a no-break space and an ideographic space in
  // UTF-8. Those literals are split in two because the "a" that follows is a hexadecimal digit and
  // would be read as part of the escape.
  const char* names[] = {" a.txt", "a.txt ", "a.txt\n", "\xc2\xa0" "a.txt", "\xe3\x80\x80" "a.txt",
                         "x/a.txt", "", ".", ".."};
  for (const std::string name : names) {  // NOLINT: each name made a text
    // The brackets make blanks at either end of the name visible in a failure message.
    SCOPED_TRACE("[" + name + "]");
    auto made = create(folder_id("names"), name, false);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().domain(), fp::NSCocoaErrorDomain);
    EXPECT_EQ(made.error().code(), fp::NSFileWriteInvalidFileNameError);
    auto renamed = modify(file_id("names/a.txt"), std::nullopt, name);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().code(), fp::NSFileWriteInvalidFileNameError);
  }
  auto folder = create(folder_id("names"), " dir ", true);
  // Folders follow the same rule as files, and the message quotes the name with its blanks intact.
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().localizedDescription(), "The name “ dir ” cannot begin or end with a blank.");
  EXPECT_TRUE(requests().empty());
}

// An identifier carries the kind of item as well as its path. When the two no longer agree with
// the bucket, acting on the path alone would delete or move something the system never meant, such
// as a whole folder in place of one file.
TEST_F(Refusals, AnIdentifierThatNoLongerNamesTheItemAtItsPathChangesNothing) {
  // "clash/x" was a file when the system learned its identifier; a folder
  // has taken that path since.
  ASSERT_TRUE(bed_->put_object(kBucket, "clash/x/inside.txt", "keep"));
  ASSERT_TRUE(bed_->put_object(kBucket, "clash/y.txt", "keep"));
  // The objects above were stored with requests of their own. Clearing the log leaves just those
  // made by the refused calls.
  ASSERT_TRUE(bed_->clear_requests());

  // "clash/x" is a folder by now, so deleting it as a file must fail and leave
  // "clash/x/inside.txt" where it is.
  auto deleted = remove(file_id("clash/x"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().domain(), fp::NSFileProviderErrorDomain);
  EXPECT_EQ(deleted.error().code(), fp::NSFileProviderErrorNoSuchItem);

  auto moved = modify(file_id("clash/x"), kRoot, std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code(), fp::NSFileProviderErrorNoSuchItem);
  // And the other way round: a folder's identifier at a file's path.
  auto renamed = modify(folder_id("clash/y.txt"), std::nullopt, "z.txt");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().code(), fp::NSFileProviderErrorNoSuchItem);

  // Only looks (HEAD, and the folder probe's GET) reached the bucket.
  EXPECT_EQ(methods_of(requests()), (std::set<std::string>{"GET", "HEAD"}));
  // The request log shows that nothing was written, and reading both objects back shows that they
  // are still there.
  EXPECT_TRUE(bed_->get_object(kBucket, "clash/x/inside.txt"));
  EXPECT_TRUE(bed_->get_object(kBucket, "clash/y.txt"));
  EXPECT_TRUE(signals().empty());
}

}  // namespace
}  // namespace tolvo::extension::test
