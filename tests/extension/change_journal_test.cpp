// The change journal: batches, the 256-batch window, and every kind of
// anchor the framework may hand back.
#include <thread>

#include "extension/change_journal.h"
#include "extension/tolvo_identifier.h"
#include "tests/extension/extension_test_support.h"
#include "tests/support/own_process.h"

namespace tolvo::extension::test {
namespace {

using Journal = TolvoChangeJournal;
const std::string kWorkingSet = fp::NSFileProviderWorkingSetContainerItemIdentifier;
const std::string kFolder = "tolvo_ZDpkb2Nz";  // folder "docs"

ItemMetaPayload file(const std::string& path) {
  ItemMetaPayload m;
  m.path = path;
  m.id = "id:" + path;
  m.name = path;
  m.parent_id = kFolder;
  return m;
}

fp::NSFileProviderSyncAnchor anchor(std::uint64_t v) { return Journal::syncAnchor(v); }

std::vector<std::string> paths(const TolvoEnumeratedChanges& c) {
  std::vector<std::string> out;
  for (const auto& m : c.updatedItems) out.push_back(m.path);
  return out;
}

TolvoEnumeratedChanges changes(const std::string& container, const fp::NSFileProviderSyncAnchor& a) {
  auto r = Journal::changes(container, a);
  EXPECT_TRUE(r) << r.error().debugDescription().value_or("");
  return r.value_or(TolvoEnumeratedChanges{});
}

TEST(ChangeJournal, AnchorsAreTheVersionInEightBigEndianBytes) {
  if (!test_support::in_own_process()) return;  // the journal is once per process
  EXPECT_EQ(Journal::currentSyncAnchor().rawValue, std::string(8, '\0'));
  EXPECT_EQ(anchor(1).rawValue, std::string("\0\0\0\0\0\0\0\1", 8));
  EXPECT_EQ(anchor(0x0102030405060708).rawValue, "\x01\x02\x03\x04\x05\x06\x07\x08");
  EXPECT_EQ(Journal::version(anchor(0xFFFFFFFFFFFFFFFF)), 0xFFFFFFFFFFFFFFFFu);
  EXPECT_EQ(Journal::version({std::string("\0\0\0\1", 4)}), 0u);
  EXPECT_EQ(Journal::version({""}), 0u);
}

TEST(ChangeJournal, UpsertsAndDeletionsPerContainer) {
  if (!test_support::in_own_process()) return;  // the journal is once per process
  const auto a1 = Journal::record({{kFolder, {file("docs/a")}}, {kWorkingSet, {file("docs/a")}}}, {});
  EXPECT_EQ(a1, anchor(1));
  EXPECT_EQ(Journal::currentSyncAnchor(), anchor(1));
  for (const auto& container : {kFolder, kWorkingSet}) {
    SCOPED_TRACE(container);
    const auto since0 = changes(container, anchor(0));
    EXPECT_EQ(paths(since0), std::vector<std::string>{"docs/a"});
    EXPECT_TRUE(since0.deletedIdentifiers.empty());
    EXPECT_EQ(since0.anchor, anchor(1));
    EXPECT_TRUE(changes(container, a1).updatedItems.empty());
  }
  EXPECT_TRUE(changes("tolvo_other", anchor(0)).updatedItems.empty());

  // A later batch overrides an earlier one for the same identifier.
  Journal::record({}, {{kFolder, {"id:docs/a"}}});
  auto after = changes(kFolder, anchor(0));
  EXPECT_TRUE(after.updatedItems.empty());
  EXPECT_EQ(after.deletedIdentifiers, std::vector<std::string>{"id:docs/a"});
  Journal::record({{kFolder, {file("docs/a")}}}, {});
  after = changes(kFolder, anchor(0));
  EXPECT_EQ(paths(after), std::vector<std::string>{"docs/a"});
  EXPECT_TRUE(after.deletedIdentifiers.empty());
  // Since the deletion only: the re-creation alone.
  EXPECT_EQ(paths(changes(kFolder, anchor(2))), std::vector<std::string>{"docs/a"});

  // Within one batch, a deletion of the same identifier wins.
  Journal::record({{kFolder, {file("docs/b")}}}, {{kFolder, {"id:docs/b"}}});
  EXPECT_EQ(changes(kFolder, anchor(3)).deletedIdentifiers, std::vector<std::string>{"id:docs/b"});
  EXPECT_TRUE(changes(kFolder, anchor(3)).updatedItems.empty());

  // Empty maps record nothing; a container with empty lists still counts.
  EXPECT_EQ(Journal::record({}, {}), anchor(4));
  EXPECT_EQ(Journal::record({{kFolder, {}}}, {}), anchor(5));
}

TEST(ChangeJournal, AMoveInOneBatch) {
  if (!test_support::in_own_process()) return;  // the journal is once per process
  auto moved = file("new/x");
  moved.id = "id:new/x";
  moved.parent_id = "tolvo_ZDpuZXc";
  const std::string old_parent = TolvoIdentifier::parentDirectoryIdentifier("docs/x");
  Journal::record({{moved.parent_id, {moved}}, {kWorkingSet, {moved}}},
                  {{old_parent, {"id:docs/x"}}, {kWorkingSet, {"id:docs/x"}}});
  EXPECT_EQ(Journal::currentSyncAnchor(), anchor(1));
  EXPECT_EQ(changes(old_parent, anchor(0)).deletedIdentifiers, std::vector<std::string>{"id:docs/x"});
  EXPECT_TRUE(changes(old_parent, anchor(0)).updatedItems.empty());
  EXPECT_EQ(paths(changes(moved.parent_id, anchor(0))), std::vector<std::string>{"new/x"});
  const auto ws = changes(kWorkingSet, anchor(0));
  EXPECT_EQ(paths(ws), std::vector<std::string>{"new/x"});
  EXPECT_EQ(ws.deletedIdentifiers, std::vector<std::string>{"id:docs/x"});
}

TEST(ChangeJournal, OrderOfTheAnswer) {
  if (!test_support::in_own_process()) return;  // the journal is once per process
  auto root = file("");
  root.id = "root";
  Journal::record({{kFolder, {file("a10"), file("a2"), file("B"), file("a1"), root}}},
                  {{kFolder, {"z", "Y", "a", "b10", "b2"}}});
  const auto c = changes(kFolder, anchor(0));
  EXPECT_EQ(paths(c), (std::vector<std::string>{"", "a1", "a2", "a10", "B"}));
  // The root record is known by the root container identifier.
  EXPECT_EQ(Journal::changes(kFolder, anchor(0))->updatedItems.front().path, "");
  EXPECT_EQ(c.deletedIdentifiers, (std::vector<std::string>{"Y", "a", "b10", "b2", "z"}));
}

TEST(ChangeJournal, TheWindowOf256BatchesAndEveryAnchorCase) {
  if (!test_support::in_own_process()) return;  // the journal is once per process
  for (int v = 1; v <= 300; ++v) {
    Journal::record({{kFolder, {file("docs/f" + std::to_string(v))}}}, {});
  }
  EXPECT_EQ(Journal::currentSyncAnchor(), anchor(300));

  struct Case {
    std::string name;
    fp::NSFileProviderSyncAnchor from;
    bool expired;
    std::size_t updates;
  };
  const std::vector<Case> cases = {
      {"current", anchor(300), false, 0},
      {"one behind", anchor(299), false, 1},
      {"just before the oldest kept batch (45)", anchor(44), false, 256},
      {"a batch after it was dropped", anchor(43), true, 0},
      {"far behind", anchor(10), true, 0},
      {"zero", anchor(0), true, 0},
      {"four bytes count as zero", {std::string("\0\0\0\1", 4)}, true, 0},
      {"newer than the journal", anchor(301), true, 0},
      {"largest", anchor(0xFFFFFFFFFFFFFFFF), true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Journal::changes(kFolder, c.from);
    if (c.expired) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().domain(), fp::NSFileProviderErrorDomain);
      EXPECT_EQ(r.error().code(), fp::NSFileProviderErrorSyncAnchorExpired);
      EXPECT_EQ(r.error().code(), -1002);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->updatedItems.size(), c.updates);
    EXPECT_EQ(r->anchor, anchor(300));
  }
  EXPECT_EQ(Journal::changes(kFolder, anchor(44))->updatedItems.front().path, "docs/f45");
}

TEST(ChangeJournal, BeforeAnyDropEveryOldAnchorIsAnswered) {
  // The journal is once per process.
  if (!test_support::in_own_process()) return;
  EXPECT_TRUE(Journal::changes(kFolder, anchor(0)));                            // fresh journal
  EXPECT_FALSE(Journal::changes(kFolder, anchor(1)));                           // an earlier process's
  for (int v = 1; v <= 256; ++v) Journal::record({{kFolder, {file("f" + std::to_string(v))}}}, {});
  EXPECT_EQ(changes(kFolder, anchor(0)).updatedItems.size(), 256u);
  EXPECT_EQ(changes(kFolder, {std::string("bad")}).updatedItems.size(), 256u);  // wrong length: version 0
}

TEST(ChangeJournal, ConcurrentRecordersAndReaders) {
  if (!test_support::in_own_process()) return;  // the journal is once per process
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // 240 batches in all: however the threads interleave, none leaves the window.
      for (int i = 0; i < 30; ++i) {
        const std::string path = "t" + std::to_string(t) + "/" + std::to_string(i);
        const auto mine = Journal::version(Journal::record({{kFolder, {file(path)}}}, {}));
        // The batch this thread just made is always among the changes since
        // the version before it, whatever the other threads recorded.
        auto c = Journal::changes(kFolder, anchor(mine - 1));
        ASSERT_TRUE(c);
        EXPECT_GE(Journal::version(c->anchor), mine);
        bool found = false;
        for (const auto& m : c->updatedItems) found = found || m.path == path;
        EXPECT_TRUE(found) << path;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Journal::version(Journal::currentSyncAnchor()), 240u);
  EXPECT_EQ(changes(kFolder, anchor(0)).updatedItems.size(), 240u);
}

}  // namespace
}  // namespace tolvo::extension::test
