// The fetch road and the mutations end to end: the bucket afterwards, the
// journal entries and the enumerator signals each leaves, the progress the
// system sees.
#include <regex>
#include <set>

#include "extension/change_journal.h"
#include "tests/extension/daemon_bed_support.h"

namespace tolvo::extension::test {
namespace {

// The initialiser runs before main, so the environment is known to GoogleTest when the tests
// start. GoogleTest deletes the object itself.
const auto* const kWorld = ::testing::AddGlobalTestEnvironment(new DaemonBedEnvironment);

const std::string kRoot = fp::NSFileProviderRootContainerItemIdentifier;
const std::string kWorkingSet = fp::NSFileProviderWorkingSetContainerItemIdentifier;

// A listing that fails is recorded as a failure and then treated as empty, so the caller's
// comparison still runs and shows what it expected.
std::set<std::string> keys_under(const std::string& prefix) {
  std::set<std::string> out;
  auto listed = DaemonBed::bed_->list_objects(DaemonBed::kBucket, prefix);
  EXPECT_TRUE(listed);
  for (const auto& o : listed.value_or(std::vector<test_support::ObjectSummary>{})) out.insert(o.key);
  return out;
}

// Order and repeats are lost on purpose: the tests care which items were reported, not how often
// or in what sequence.
std::set<std::string> updated_ids(const daemon::EnumeratedChanges& c) {
  std::set<std::string> out;
  for (const auto& item : c.updated) out.insert(item->itemIdentifier());
  return out;
}

// Used for signals and deletions in the same way, so two signals to one container count as one.
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// The tests share a pattern: note the anchor, make a change through the extension, then compare
// the bucket, the journal since that anchor and the signals. Each works under a prefix of its own,
// so that what others leave in the bucket does not get into its key lists.
class Mutations : public DaemonBed {
 protected:
  // What the journal says changed in `container` since `anchor`.
  static daemon::EnumeratedChanges since(const std::string& container, const fp::NSFileProviderSyncAnchor& anchor) {
    // A failed query is recorded and gives an empty set of changes, so the checks in the calling
    // test go on without touching a missing value.
    auto c = changes(container, anchor);
    EXPECT_TRUE(c) << c.error().localizedDescription();
    return c.value_or(daemon::EnumeratedChanges{});
  }
  test_support::TempDir local_;
};

// Follows a download to its end: the bytes on disk, the reports on the way, the journal entry and
// the signals. An empty file comes last, as its progress cannot be counted in bytes.
TEST_F(Mutations, AFetchDownloadsIntoStorageWithProgressAJournalEntryAndSignals) {
  std::string body(600 * 1024, '\0');
  // The bytes run 0, 7, 14 and so on, wrapping so that byte 36 is 252 % 251 = 1. The pattern
  // repeats every 251 bytes, which does not divide any power-of-two block size, so blocks swapped
  // or written twice would change the content.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  ASSERT_TRUE(bed_->put_object(kBucket, "fetch/clip.mov", body));
  ASSERT_TRUE(bed_->put_object(kBucket, "fetch/empty.txt", ""));
  const auto before = anchor_now();

  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  auto fetched = fetch(file_id("fetch/clip.mov"), &progress);
  ASSERT_TRUE(fetched) << fetched.error().localizedDescription();
  EXPECT_EQ(fetched->url, container() / "File Provider Storage" / "fetch" / "clip.mov");
  EXPECT_EQ(read_file(fetched->url), body);
  EXPECT_EQ(fetched->item->itemIdentifier(), file_id("fetch/clip.mov"));
  EXPECT_EQ(fetched->item->documentSize(), body.size());

  // The total is the object's size from the first report on; the bridge's
  // reports only grow; the last is the whole file.
  const auto size = static_cast<std::int64_t>(body.size());
  // Checked first because the loop compares neighbours and would pass without testing anything if
  // there were a single report.
  ASSERT_GE(progress.size(), 3u);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].second, size);
    EXPECT_GE(progress[i].first, progress[i - 1].first);
  }
  EXPECT_EQ(progress.back(), std::make_pair(size, size));

  // Recorded under its folder and the working set, and both signalled.
  for (const auto& container_id : {folder_id("fetch"), kWorkingSet}) {
    SCOPED_TRACE(container_id);
    // The same entry must be found through both containers, since the system may ask for changes
    // in either one.
    EXPECT_EQ(updated_ids(since(container_id, before)), std::set<std::string>{file_id("fetch/clip.mov")});
  }
  EXPECT_EQ(as_set(signals()), (std::set<std::string>{folder_id("fetch"), kWorkingSet}));
  EXPECT_NE(plugin_log_text().find("startProvidingItem ok path=fetch/clip.mov\n"), std::string::npos);

  // An empty file: the progress still ends complete.
  progress.clear();
  auto empty = fetch(file_id("fetch/empty.txt"), &progress);
  ASSERT_TRUE(empty) << empty.error().localizedDescription();
  EXPECT_EQ(fs::file_size(empty->url), 0u);
  // A size of zero would leave nothing to complete, so the report is 1 of 1, not 0 of 0.
  EXPECT_EQ(progress.back(), std::make_pair(std::int64_t{1}, std::int64_t{1}));
}

// Creates a folder and then three items inside it: a file with contents, a file without, and one
// whose contents are a directory. Bucket, journal and signals are compared once at the end, for
// all four together.
TEST_F(Mutations, CreateFoldersAndFilesWithAndWithoutContents) {
  const auto before = anchor_now();
  auto folder = create(kRoot, "made", true);
  ASSERT_TRUE(folder) << folder.error().localizedDescription();
  EXPECT_EQ((*folder)->itemIdentifier(), folder_id("made"));
  EXPECT_EQ((*folder)->parentItemIdentifier(), kRoot);

  const auto contents = local_.write("a.txt", "contents of a");
  ASSERT_TRUE(contents);
  auto file = create(folder_id("made"), "a b.txt", false, *contents);
  ASSERT_TRUE(file) << file.error().localizedDescription();
  // The blank inside the name is kept as it is, both in the identifier and in the bucket key.
  EXPECT_EQ((*file)->itemIdentifier(), file_id("made/a b.txt"));
  // "contents of a" is 13 bytes long.
  EXPECT_EQ((*file)->documentSize(), 13u);

  // Called without contents, this must still leave an object in the bucket, one of zero bytes.
  auto empty = create(folder_id("made"), "empty.txt", false);
  ASSERT_TRUE(empty) << empty.error().localizedDescription();
  EXPECT_EQ((*empty)->documentSize(), 0u);
  // Its temporary file is gone.
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  // Looks for names in the form of an upper-case UUID, 8-4-4-4-12 digits. Other entries in the
  // folder are left out of account.
  for (const auto& entry : fs::directory_iterator(home_->path() / "tmp")) {
    EXPECT_FALSE(std::regex_match(entry.path().filename().string(), uuid)) << entry.path();
  }

  // Contents that are a folder make a folder.
  fs::create_directories(local_.path() / "dir");
  // The folder argument is false here, so the kind of item comes from what lies at the contents
  // path.
  auto from_dir = create(folder_id("made"), "sub", false, local_.path() / "dir");
  ASSERT_TRUE(from_dir) << from_dir.error().localizedDescription();
  EXPECT_TRUE((*from_dir)->contentType()->conforms(fp::UTType::folder()));

  // Folders appear as keys ending in a slash, which is how "made/" and "made/sub/" differ from
  // files.
  EXPECT_EQ(keys_under("made/"), (std::set<std::string>{"made/", "made/a b.txt", "made/empty.txt", "made/sub/"}));
  EXPECT_EQ(*bed_->get_object(kBucket, "made/a b.txt"), "contents of a");
  EXPECT_EQ(updated_ids(since(folder_id("made"), before)),
            (std::set<std::string>{file_id("made/a b.txt"), file_id("made/empty.txt"), folder_id("made/sub")}));
  // The new folder is reported under its parent, the root, and not in its own list of changes,
  // which holds its children.
  EXPECT_EQ(updated_ids(since(kRoot, before)), std::set<std::string>{folder_id("made")});
  EXPECT_EQ(as_set(signals()), (std::set<std::string>{kRoot, folder_id("made"), kWorkingSet}));
}

// Renames a folder, then moves it, and checks after each step that all keys beneath it went along
// while the journal speaks of the folder alone.
TEST_F(Mutations, RenameAndMoveAFolderWithEverythingInIt) {
  for (const char* key : {"mv/src/", "mv/src/a.txt", "mv/src/deep/b.txt", "mv/dest/"}) {
    // Each object holds its own first key as its contents, so after any number of moves the text
    // still tells where it came from.
    ASSERT_TRUE(bed_->put_object(kBucket, key, key));
  }
  const auto before = anchor_now();
  // An absent parent leaves the item where it is, and an absent name, as in the move below, leaves
  // the name unchanged.
  auto renamed = modify(folder_id("mv/src"), std::nullopt, "renamed");
  ASSERT_TRUE(renamed) << renamed.error().localizedDescription();
  EXPECT_EQ((*renamed)->itemIdentifier(), folder_id("mv/renamed"));
  EXPECT_EQ(keys_under("mv/"), (std::set<std::string>{"mv/dest/", "mv/renamed/", "mv/renamed/a.txt",
                                                       "mv/renamed/deep/b.txt"}));
  const auto in_mv = since(folder_id("mv"), before);
  EXPECT_EQ(updated_ids(in_mv), std::set<std::string>{folder_id("mv/renamed")});
  // The path is part of the identifier, so a rename shows up as the old identifier deleted and the
  // new one updated, here both in the same parent.
  EXPECT_EQ(in_mv.deleted, std::vector<std::string>{folder_id("mv/src")});
  EXPECT_EQ(as_set(signals()), (std::set<std::string>{folder_id("mv"), kWorkingSet}));

  // A new anchor, so that the entries of the rename do not mix with those of the move.
  const auto middle = anchor_now();
  auto moved = modify(folder_id("mv/renamed"), folder_id("mv/dest"), std::nullopt);
  ASSERT_TRUE(moved) << moved.error().localizedDescription();
  EXPECT_EQ((*moved)->parentItemIdentifier(), folder_id("mv/dest"));
  EXPECT_EQ(keys_under("mv/"), (std::set<std::string>{"mv/dest/", "mv/dest/renamed/", "mv/dest/renamed/a.txt",
                                                       "mv/dest/renamed/deep/b.txt"}));
  EXPECT_EQ(*bed_->get_object(kBucket, "mv/dest/renamed/deep/b.txt"), "mv/src/deep/b.txt");
  // In a move the two halves part: the old parent learns of the deletion, the new parent of the
  // update. The working set, checked below, gets both.
  EXPECT_EQ(since(folder_id("mv"), middle).deleted, std::vector<std::string>{folder_id("mv/renamed")});
  EXPECT_EQ(updated_ids(since(folder_id("mv/dest"), middle)), std::set<std::string>{folder_id("mv/dest/renamed")});
  const auto ws = since(kWorkingSet, middle);
  EXPECT_EQ(updated_ids(ws), std::set<std::string>{folder_id("mv/dest/renamed")});
  EXPECT_EQ(ws.deleted, std::vector<std::string>{folder_id("mv/renamed")});
  EXPECT_NE(plugin_log_text().find("modifyItem moved mv/renamed -> mv/dest/renamed\n"), std::string::npos);
}

// Replaces a file's contents in place, then changes contents and name in one call.
TEST_F(Mutations, NewContentsAndARenameWithThem) {
  ASSERT_TRUE(bed_->put_object(kBucket, "up/a.txt", "old"));
  const auto contents = local_.write("new.bin", std::string(300 * 1024, 'n'));
  ASSERT_TRUE(contents);
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  Pending<fp::NSResult<ItemPtr>> done;
  // Calls the daemon directly to pass a progress callback. The callback writes to a local vector,
  // so the test waits for the result and settles before it reads the reports.
  daemon_->modify_item(
      daemon::describe_existing_item(file_id("up/a.txt"), std::nullopt, std::nullopt), fp::NSFileProviderItemContents,
      *contents, [&](std::int64_t d, std::int64_t t) { progress.emplace_back(d, t); }, done.resolver());
  auto changed = done.wait();
  settle();
  ASSERT_TRUE(changed) << changed.error().localizedDescription();
  EXPECT_EQ((*changed)->documentSize(), 300u * 1024u);
  EXPECT_EQ(bed_->get_object(kBucket, "up/a.txt")->size(), 300u * 1024u);
  ASSERT_FALSE(progress.empty());
  // 300 * 1024 is 307200, and the last report must give it as both the amount done and the total.
  EXPECT_EQ(progress.back(), std::make_pair(std::int64_t{300 * 1024}, std::int64_t{300 * 1024}));

  // Contents and a new name: moved first, the contents then go to the new key.
  const auto again = local_.write("again.txt", "again");
  ASSERT_TRUE(again);
  auto both = modify(file_id("up/a.txt"), std::nullopt, "b.txt", *again);
  ASSERT_TRUE(both) << both.error().localizedDescription();
  // One key is left: "up/a.txt" must be gone, and no copy with the old contents may stay behind.
  EXPECT_EQ(keys_under("up/"), std::set<std::string>{"up/b.txt"});
  EXPECT_EQ(*bed_->get_object(kBucket, "up/b.txt"), "again");
}

// Deletes a file and a folder with nested contents, and keeps a neighbour to show that the
// deletion stops at the folder's edge.
TEST_F(Mutations, DeleteAFileAndAFolder) {
  for (const char* key : {"del/a.txt", "del/keep.txt", "del/dir/", "del/dir/x.txt", "del/dir/sub/y.txt"}) {
    ASSERT_TRUE(bed_->put_object(kBucket, key, "x"));
  }
  const auto before = anchor_now();
  auto first = remove(file_id("del/a.txt"));
  ASSERT_TRUE(first) << first.error().localizedDescription();
  ASSERT_TRUE(remove(folder_id("del/dir")));
  // "del/dir/sub/y.txt" had no folder key for "sub" above it, yet it has to go with the rest.
  EXPECT_EQ(keys_under("del/"), std::set<std::string>{"del/keep.txt"});
  const auto c = since(folder_id("del"), before);
  // The folder gets a single entry. The objects that were inside it are not listed one by one.
  EXPECT_EQ(as_set(c.deleted), (std::set<std::string>{file_id("del/a.txt"), folder_id("del/dir")}));
  EXPECT_TRUE(c.updated.empty());
  EXPECT_EQ(as_set(since(kWorkingSet, before).deleted), as_set(c.deleted));
  // Gone is gone: a second delete finds nothing and changes nothing.
  auto again = remove(file_id("del/a.txt"));
  // The missing item is an error for the caller, not a silent success, so the system learns that
  // its identifier is out of date.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), fp::NSFileProviderErrorNoSuchItem);
}

}  // namespace
}  // namespace tolvo::extension::test
