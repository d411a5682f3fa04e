// The mount's pieces that need no kernel: the errno values the extension's
// errors read as, what the item table answers from enumerations, when a file
// being written is saved, and which staging folders a new mount removes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "extension/daemon/item_description.h"
#include "extension/mount/errno_map.h"
#include "extension/mount/item_table.h"
#include "extension/mount/offload.h"
#include "extension/mount/staged_file.h"
#include "extension/mount/staging_folder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/waiting.h"

namespace tolvo::extension::mount {
namespace {

namespace fp = platform::fileprovider;

TEST(ErrnoMapTest, EachErrorTheExtensionHandsOverReadsAsTheErrnoAShellUserExpects) {
  // The outer code says only that a write failed. The POSIX error beneath it is more exact, so
  // ENOSPC is expected to win over EIO.
  fp::NSError cocoaWithPosix(fp::NSCocoaErrorDomain, fp::NSFileWriteUnknownError);
  cocoaWithPosix.setUnderlyingError(fp::NSError(fp::NSPOSIXErrorDomain, ENOSPC));
  // The error beneath this one is not in the POSIX domain, so its code 0 must not be taken for an
  // errno; the result stays EIO.
  fp::NSError wrappedBridgeFailure(fp::NSFileProviderErrorDomain, fp::NSFileProviderErrorServerUnreachable);
  wrappedBridgeFailure.setUnderlyingError(fp::NSError("TolvoFileProviderExtension.BraskBridgeError", 0));
  // A code counts as an errno only in the POSIX domain: ENOENT under "SomethingElse" reads as EIO.
  // A POSIX code of 0 reads as EIO too, since an errno of 0 would mean success.
  const struct {
    const char* what;
    fp::NSError error;
    int expected;
  } cases[] = {
      {"read-only domain", fp::NSError(fp::NSCocoaErrorDomain, fp::NSFileWriteNoPermissionError), EROFS},
      {"read-only volume", fp::NSError(fp::NSCocoaErrorDomain, fp::NSFileWriteVolumeReadOnlyError), EROFS},
      {"name refused", fp::NSError(fp::NSCocoaErrorDomain, fp::NSFileWriteInvalidFileNameError), EINVAL},
      {"no such file", fp::NSError(fp::NSCocoaErrorDomain, fp::NSFileReadNoSuchFileError), ENOENT},
      {"no read permission", fp::NSError(fp::NSCocoaErrorDomain, fp::NSFileReadNoPermissionError), EACCES},
      {"exists", fp::NSError(fp::NSCocoaErrorDomain, fp::NSFileWriteFileExistsError), EEXIST},
      {"file error with errno", cocoaWithPosix, ENOSPC},
      {"undecodable answer", fp::NSError(fp::NSCocoaErrorDomain, fp::NSCoderReadCorruptError), EIO},
      {"identifier names another item", fp::NSError(fp::NSFileProviderErrorDomain, fp::NSFileProviderErrorNoSuchItem),
       ENOENT},
      {"bridge failure", wrappedBridgeFailure, EIO},
      {"posix", fp::NSError(fp::NSPOSIXErrorDomain, ENOTEMPTY), ENOTEMPTY},
      {"posix without a code", fp::NSError(fp::NSPOSIXErrorDomain, 0), EIO},
      {"foreign domain", fp::NSError("SomethingElse", ENOENT), EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errno_for(c.error), c.expected);
  }
}

daemon::ItemPtr file(const std::string& name) {
  // The parent is the same text for all items. The tests get their paths from the folder given to
  // put_listing or the path given to put, not from this value.
  return std::make_shared<daemon::ItemDescription>("id-" + name, "parent", name, fp::UTType::data());
}
daemon::ItemPtr folder(const std::string& name) {
  // Only the type differs from a file's, and it is what the table's folder flag follows.
  return std::make_shared<daemon::ItemDescription>("id-" + name, "parent", name, fp::UTType::folder());
}

TEST(ItemTableTest, AFreshListingAnswersNamesAndTheirAbsenceWithoutAsking) {
  // With an hour to live, nothing goes stale while the test runs, so the answers depend only on
  // the listings put in.
  ItemTable table(std::chrono::hours(1));
  // Before docs is listed, the table can say neither that the name exists nor that it does not.
  EXPECT_EQ(table.lookup("docs/a.txt").known, Known::kUnknown);
  table.put_listing("docs", {file("a.txt"), folder("sub")});
  auto a = table.lookup("docs/a.txt");
  ASSERT_EQ(a.known, Known::kFound);
  EXPECT_FALSE(a.item->folder);
  // The path is the listed folder joined with the item's name: "docs" and "a.txt" give docs/a.txt.
  EXPECT_EQ(a.item->path, "docs/a.txt");
  EXPECT_TRUE(table.lookup("docs/sub").item->folder);
  // A listing is taken as complete, so a name missing from it is known to be absent and the bucket
  // need not be asked.
  EXPECT_EQ(table.lookup("docs/new.txt").known, Known::kAbsent);
  // Below a folder not listed yet, nothing is known.
  EXPECT_EQ(table.lookup("docs/sub/x").known, Known::kUnknown);
}

TEST(ItemTableTest, AListingForgetsWhatVanishedWithEverythingBelowIt) {
  ItemTable table(std::chrono::hours(1));
  table.put_listing("", {folder("docs"), file("top.txt")});
  table.put_listing("docs", {file("a.txt")});
  // The second listing of the root no longer names docs, which drops the folder and also the
  // listing stored for it.
  table.put_listing("", {file("top.txt")});
  EXPECT_EQ(table.lookup("docs").known, Known::kAbsent);
  // The answer is kUnknown and not kAbsent, because the listing that could vouch for the name went
  // with its folder.
  EXPECT_EQ(table.lookup("docs/a.txt").known, Known::kUnknown);
  EXPECT_FALSE(table.listing("docs"));
  ASSERT_TRUE(table.listing(""));
  EXPECT_EQ(table.listing("")->size(), 1u);
}

TEST(ItemTableTest, ChangesMadeThroughTheMountShowInTheListingsAtOnce) {
  ItemTable table(std::chrono::hours(1));
  table.put_listing("", {folder("docs")});
  table.put_listing("docs", {file("a.txt")});
  // Putting or removing a single item edits the listing already stored for its parent, so no new
  // enumeration is needed for the change to show.
  table.put("docs/b.txt", file("b.txt"));
  table.remove("docs/a.txt");
  auto docs = table.listing("docs");
  ASSERT_TRUE(docs);
  // The listing started with a.txt, gained b.txt and lost a.txt, which leaves one entry.
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ(docs->front().path, "docs/b.txt");
  // A folder that turned into a file loses what was known below it.
  table.put("docs", file("docs"));
  // The listing of docs is gone with the folder, so a name below it is no longer answered from the
  // old entries.
  EXPECT_EQ(table.lookup("docs/b.txt").known, Known::kUnknown);
  EXPECT_FALSE(table.lookup("docs").item->folder);
}

TEST(ItemTableTest, AFileAndAFolderOfOneNameListTheFileAndNameTheFolderHidden) {
  // A bucket can hold both the key x and keys below x/, but a folder on disk can show one name
  // only once. Both orders are tried because the outcome must not depend on which comes first.
  const struct {
    const char* what;
    std::vector<daemon::ItemPtr> children;
  } cases[] = {
      {"folders listed first", {folder("x"), folder("y"), file("x")}},
      {"the file listed first", {file("x"), folder("y"), folder("x")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ItemTable table(std::chrono::hours(1));
    // The return value names the folders that were hidden, by full path, so the caller can tell
    // which ones cannot be reached.
    EXPECT_EQ(table.put_listing("clash", c.children), std::vector<std::string>{"clash/x"});
    auto listed = table.listing("clash");
    ASSERT_TRUE(listed);
    std::vector<std::string> shown;
    // A slash is added to folders so that the comparison also shows which of the two kinds was
    // kept for x.
    for (const auto& known : *listed) shown.push_back(known.path + (known.folder ? "/" : ""));
    // Sorting leaves the order of the listing out of the check.
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::string>{"clash/x", "clash/y/"}));
    EXPECT_FALSE(table.lookup("clash/x").item->folder);
  }
}

TEST(ItemTableTest, WhatIsKnownGoesStaleAndIsAskedForAgain) {
  // With no time to live, an entry is stale as soon as it is stored.
  ItemTable table(std::chrono::milliseconds(0));
  table.put_listing("", {file("top.txt")});
  EXPECT_EQ(table.lookup("top.txt").known, Known::kUnknown);
  // Absence goes stale as well. Were it kept, a file that appeared later in the bucket would stay
  // invisible.
  EXPECT_EQ(table.lookup("other.txt").known, Known::kUnknown);
  EXPECT_FALSE(table.listing(""));
}

// The system calls of a writer, as the kernel hands them on: writes (one
// that fails to reach the copy, `kWriteFails`), opens with O_TRUNC of the
// file already staged, closes (each close or fsync of a descriptor is a
// flush; `kCloseFails` one whose save the bucket refuses) and the release
// after the last close.
enum class Call { kWrite, kWriteFails, kTruncatingOpen, kClose, kCloseFails, kLastRelease };

// What each close or release did: 'S' sent a save, '-' nothing, 'E' failed
// without sending anything.
std::string saves_sent(StagedFile& file, const std::vector<Call>& calls) {
  // Only closes and releases add a letter. A write, a close and the last release therefore give
  // two letters, for example "S-".
  std::string sent;
  for (Call call : calls) {
    switch (call) {
      case Call::kWrite:
        EXPECT_EQ(file.write("x\n", 2, 0), 2);
        break;
      case Call::kWriteFails:
        // No file reaches this offset.
        EXPECT_LT(file.write("x\n", 2, std::numeric_limits<off_t>::max() - 1), 0);
        break;
      case Call::kTruncatingOpen:
        EXPECT_EQ(file.truncate_at_open(), 0);
        break;
      case Call::kClose:
      case Call::kCloseFails:
      case Call::kLastRelease: {
        const auto at = call == Call::kLastRelease ? StagedFile::SaveAt::kLastRelease : StagedFile::SaveAt::kClose;
        // There are three answers: no result means the call fails, an empty one means nothing is
        // due, and a filled one is a save to carry out.
        auto due = file.begin_save(at);
        if (!due) {
          sent += 'E';
          break;
        }
        sent += *due ? 'S' : '-';
        // A save handed out has to be ended with its outcome: an identifier if the bucket took it,
        // nothing if it was refused. Later calls depend on which it was.
        if (*due)
          (void)file.end_save(**due, call == Call::kCloseFails ? std::nullopt : std::optional<std::string>("id-1"));
        break;
      }
    }
  }
  return sent;
}

// A file that was only truncated is held back at a close, since its writer may still be about to
// write, and is sent at the last release. Once something has been written, the next close sends
// it. That is why "cmd > existing" gives "-S-" and ": > existing" gives "--S".
TEST(StagedFileTest, AFileIsSavedOnceAtTheCloseThatFollowsItsWritesAndNeverAgainAfterAFailure) {
  using enum Call;
  // Here unsaved is set without written: the truncation has to reach the bucket, but it can wait
  // for the writes that may follow.
  const StagedFile::Start existing_truncated{.path = "a.txt", .identifier = "id-a", .unsaved = true};
  // Truncating a file that was already empty changes nothing, so neither flag is set and no save
  // is due even at the last release.
  const StagedFile::Start existing_empty_truncated{.path = "a.txt", .identifier = "id-a"};
  // With written set from the start, a new file is due at its first close even if nothing is
  // written, which is how touch creates its object.
  const StagedFile::Start new_file{
      .path = "n.txt", .identifier = std::nullopt, .is_new = true, .unsaved = true, .written = true};
  // This new file came from a truncating open, so it waits like an existing one and is sent at the
  // last release if nothing is written.
  const StagedFile::Start new_truncated{.path = "n.txt", .identifier = std::nullopt, .is_new = true, .unsaved = true};
  // A refused save makes later closes fail without sending, until a write or a truncation makes
  // the file due again. The last release then sends nothing, and unsaved_after stays true. A write
  // that never reached the copy is stricter: even a good write after it does not make the file due
  // again.
  const struct {
    const char* what;
    StagedFile::Start start;
    std::vector<Call> calls;
    std::string sent;
    bool unsaved_after;
  } cases[] = {
      // bash: open(O_TRUNC), dup2, close(fd) (a flush), write, close(1).
      {"cmd > existing", existing_truncated, {kClose, kWrite, kClose, kLastRelease}, "-S-", false},
      {"cmd > existing, the save refused",
       existing_truncated,
       {kClose, kWrite, kCloseFails, kLastRelease},
       "-S-",
       true},
      {": > existing", existing_truncated, {kClose, kClose, kLastRelease}, "--S", false},
      {": > an empty existing file", existing_empty_truncated, {kClose, kClose, kLastRelease}, "---", false},
      {"cp to a new name", new_file, {kWrite, kClose, kLastRelease}, "S-", false},
      {"touch of a new name", new_file, {kClose, kLastRelease}, "S-", false},
      {"cmd > new, cmd writes nothing", new_truncated, {kClose, kClose, kLastRelease}, "--S", false},
      // Every later close or fsync of a file whose save failed fails, until
      // new writes are saved whole.
      {"cp to a new name, the save refused", new_file, {kWrite, kCloseFails, kClose, kLastRelease}, "SE-", true},
      {"fsync refused, then fsync and close", existing_truncated, {kWrite, kCloseFails, kClose, kClose}, "SEE", true},
      {"writes after a refused save",
       existing_truncated,
       {kWrite, kCloseFails, kWrite, kClose, kLastRelease},
       "SS-",
       false},
      {"a second open truncates what the first wrote",
       existing_truncated,
       {kWrite, kTruncatingOpen, kClose, kWrite, kClose},
       "-S",
       false},
      {"a truncation after a refused save",
       existing_truncated,
       {kWrite, kCloseFails, kTruncatingOpen, kLastRelease},
       "SS",
       false},
      // A copy that missed a write is never sent, whatever follows.
      {"a write that failed",
       existing_truncated,
       {kWrite, kWriteFails, kWrite, kClose, kClose, kLastRelease},
       "EE-",
       true},
      {"a new file whose write failed", new_file, {kWriteFails, kClose, kLastRelease}, "E-", true},
  };
  test_support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = dir.path() / "copy";
    // The cases share one path, so each opens the copy afresh and empty.
    common::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    // The descriptor moves into the staged file, which is why one is opened for each case.
    StagedFile staged(std::move(fd), file, c.start);
    EXPECT_EQ(saves_sent(staged, c.calls), c.sent);
    EXPECT_EQ(staged.unsaved(), c.unsaved_after);
  }
}

TEST(StagedFileTest, ASaveCarriesWhatTheExtensionNeedsAndAFileRemovedIsNeverSaved) {
  test_support::TempDir dir;
  const auto file = dir.path() / "copy";
  common::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  {
    // The object lives in a block of its own, so that it is destroyed before the check that its
    // copy is gone.
    StagedFile staged(std::move(fd), file,
                      {.path = "n.txt", .identifier = std::nullopt, .is_new = true, .unsaved = true, .written = true});
    auto first = staged.begin_save(StagedFile::SaveAt::kClose);
    // Both levels are tested: the call succeeded, and it handed out a save.
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE((*first)->is_new);
    EXPECT_EQ((*first)->contents, file);
    // With this answer the file stops being new and takes the identifier id-n, so the next save is
    // a change and not a second creation.
    EXPECT_EQ(staged.end_save(**first, "id-n"), StagedFile::Ended::kSaved);
    // Saved once, it is the item the extension answered with.
    ASSERT_EQ(staged.write("y", 1, 0), 1);
    // The move comes after the write and before the save, so the save has to carry the new path
    // and the new identifier.
    staged.moved("m.txt", "id-m");
    auto second = staged.begin_save(StagedFile::SaveAt::kClose);
    ASSERT_TRUE(second && *second);
    EXPECT_FALSE((*second)->is_new);
    EXPECT_EQ((*second)->path, "m.txt");
    EXPECT_EQ((*second)->identifier, "id-m");
    EXPECT_EQ(staged.end_save(**second, "id-m"), StagedFile::Ended::kSaved);
    // The file exists in the bucket by now, so it cannot simply be dropped here, and false tells
    // the caller so.
    EXPECT_FALSE(staged.remove_if_new());

    // The write makes a save due, which shows that the removal cancels it. Otherwise the close
    // would bring the deleted file back.
    ASSERT_EQ(staged.write("z", 1, 0), 1);
    staged.remove();
    EXPECT_EQ(staged.begin_save(StagedFile::SaveAt::kClose), std::nullopt);
    EXPECT_EQ(staged.begin_save(StagedFile::SaveAt::kLastRelease), std::nullopt);
  }
  // The staging copy goes with the object.
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A rename while a save is on the way: the save is stale whatever it
// answered, and the file is due again under the name the rename gave it.
TEST(StagedFileTest, ASaveThatEndsAfterARenameIsStaleAndTheFileIsDueUnderItsNewName) {
  test_support::TempDir dir;
  const auto file = dir.path() / "copy";
  // The cases are a new file renamed before its creation was answered, a saved file whose move
  // succeeded, and one whose move failed. In the first, the answer id-a belongs to a.txt, so the
  // file stays new, without an identifier, and is created again as b.txt.
  const struct {
    const char* what;
    StagedFile::Start start;
    std::function<void(StagedFile&)> rename;  // while the save is on the way
    std::optional<std::string> answered;
    std::string path_after;
    std::optional<std::string> identifier_after;
    bool new_after;
  } cases[] = {
      {"a new file, its creation answered",
       {.path = "a.txt", .identifier = std::nullopt, .is_new = true, .unsaved = true, .written = true},
       [](StagedFile& f) { EXPECT_TRUE(f.move_if_new("b.txt")); },
       "id-a",
       "b.txt",
       std::nullopt,
       true},
      {"a saved file moved in the bucket",
       {.path = "a.txt", .identifier = "id-a", .unsaved = true, .written = true},
       [](StagedFile& f) {
         // A file with an item in the bucket is not renamed by this call alone. It returns false,
         // and the move is then bracketed by moving() and either moved() or stayed().
         EXPECT_FALSE(f.move_if_new("b.txt"));
         f.moving();
         f.moved("b.txt", "id-b");
       },
       "id-a",
       "b.txt",
       "id-b",
       false},
      {"a saved file whose move failed, the save refused",
       {.path = "a.txt", .identifier = "id-a", .unsaved = true, .written = true},
       [](StagedFile& f) {
         // Announcing the move is enough to make the save on its way stale, even though the name
         // stays as it was.
         f.moving();
         f.stayed();
       },
       std::nullopt,
       "a.txt",
       "id-a",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    common::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    StagedFile staged(std::move(fd), file, c.start);
    auto first = staged.begin_save(StagedFile::SaveAt::kClose);
    ASSERT_TRUE(first && *first);
    // The rename has to fall between begin_save and end_save, as it would if it came while the
    // upload was running.
    c.rename(staged);
    EXPECT_EQ(staged.end_save(**first, c.answered), StagedFile::Ended::kStale);
    // No write came in between, so the file is due only because the first save was stale. In the
    // last case that save was also refused, yet this close hands out a new one instead of failing.
    auto again = staged.begin_save(StagedFile::SaveAt::kClose);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->path, c.path_after);
    EXPECT_EQ((*again)->identifier, c.identifier_after);
    EXPECT_EQ((*again)->is_new, c.new_after);
    // No rename interrupts the second save, so it settles the file.
    EXPECT_EQ(staged.end_save(**again, "id-final"), StagedFile::Ended::kSaved);
    EXPECT_FALSE(staged.unsaved());
  }
}

// Work that the waiting request gave up (interrupted) still runs to its end,
// and its answer goes to the `abandoned` callback, never to the request.
TEST(OffloadTest, AnInterruptedWaitAnswersEINTRAndTheWorkEndsOnItsOwn) {
  // Both values are atomic because the work and its callback may run on a different thread from
  // the test.
  std::atomic<bool> interrupted{false};
  std::atomic<int> abandoned_with{0};
  Offload offload([&] { return interrupted.load(); }, SIGUSR1);
  // Without an interruption the caller gets the result of the work unchanged, negative errno
  // values included.
  EXPECT_EQ(offload.run([] { return -ENOENT; }), -ENOENT);

  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  // This is set before the call, so the wait gives up while the work is still held back by go.
  interrupted = true;
  // The work holds references to mu, cv and go, so the test must not return before it has ended.
  // The wait for idle further down sees to that.
  const int answer = offload.run(
      [&] {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return go; });
        return 7;
      },
      [&](int result) { abandoned_with = result; });
  EXPECT_EQ(answer, -EINTR);
  // The request has its answer, but the work is still blocked, so the offload must not count as
  // idle.
  EXPECT_FALSE(offload.idle());
  {
    // The flag is changed under the lock that the work waits with, so the wake-up cannot be missed
    // between its check and its sleep.
    std::lock_guard<std::mutex> lock(mu);
    go = true;
  }
  cv.notify_all();
  EXPECT_TRUE(test_support::wait_until([&] { return offload.idle(); }));
  // This is read once the offload is idle, so the callback must have run before idle() turns true.
  EXPECT_EQ(abandoned_with.load(), 7);
}

TEST(StagingFolderTest, AFolderNamesTheProcessItBelongsTo) {
  // A name counts only as the prefix, a positive process number and a suffix of six characters.
  // Zero, an empty number, 42x, a suffix of three and a number too large for the type all give no
  // owner, so such folders cannot be tied to a process.
  const struct {
    const char* name;
    std::optional<pid_t> owner;
  } cases[] = {
      {"tolvo-mount-4242-aB3xYz", 4242},
      {"tolvo-mount-aB3xYz", std::nullopt},  // the name mounts used to give
      {"tolvo-mount-0-aB3xYz", std::nullopt},
      {"tolvo-mount--aB3xYz", std::nullopt},
      {"tolvo-mount-42x-aB3xYz", std::nullopt},
      {"tolvo-mount-42-aB3", std::nullopt},
      {"tolvo-mount-99999999999999999999-aB3xYz", std::nullopt},
      {"other-4242-aB3xYz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(staging_folder_owner(c.name), c.owner);
  }
  test_support::TempDir temp;
  // Making a folder and reading its name back shows that both functions agree on the format.
  auto made = make_staging_folder(temp.path());
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(staging_folder_owner(made->path().filename().string()), ::getpid());
}

TEST(StagingFolderTest, OnlyTheFoldersOfMountsWhoseProcessIsGoneAreRemoved) {
  // No process has a number above the system's largest.
  pid_t pid_max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  // If the file could not be read, the number would stay 0 and "dead" would name process 1, which
  // is running.
  ASSERT_GT(pid_max, 0);
  // With a largest number of 32768, for example, the name carries 32769, which no process can
  // have.
  const std::string dead = "tolvo-mount-" + std::to_string(pid_max + 1) + "-";
  // The parent is a running process other than the test itself, so its folder must count as in
  // use.
  const std::string alive = "tolvo-mount-" + std::to_string(::getppid()) + "-";

  test_support::TempDir temp;
  ASSERT_TRUE(temp.write(dead + "aaaaaa/edit-123456", "left behind"));
  ASSERT_TRUE(temp.write(alive + "bbbbbb/edit-123456", "being written"));
  ASSERT_TRUE(temp.write("unrelated-" + std::to_string(pid_max + 1) + "/keep", "not ours"));
  // The name fits and the process is gone, but it is a file, so it has to stay.
  ASSERT_TRUE(temp.write(dead + "cccccc", "a file, not a folder"));
  ASSERT_TRUE(temp.write("target/keep", "a link's target"));
  // The link also has a fitting name. It must be neither removed nor followed, or the contents of
  // its target could be lost.
  std::filesystem::create_directory_symlink(temp.path() / "target", temp.path() / (dead + "dddddd"));

  // Of the five entries only the real folder of the dead process counts.
  EXPECT_EQ(remove_abandoned_staging_folders(temp.path()), 1u);
  EXPECT_FALSE(std::filesystem::exists(temp.path() / (dead + "aaaaaa")));
  for (const std::string& kept :
       std::vector<std::string>{alive + "bbbbbb/edit-123456", "unrelated-" + std::to_string(pid_max + 1) + "/keep",
                                dead + "cccccc", dead + "dddddd", "target/keep"}) {
    SCOPED_TRACE(kept);
    // symlink_status looks at the link itself, so this shows that the link was kept and not merely
    // that its target exists.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(temp.path() / kept)));
  }
}

}  // namespace
}  // namespace tolvo::extension::mount
