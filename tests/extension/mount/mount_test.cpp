// tolvo-fileprovider-mount over the loopback S3 bed (TLS, every signature
// checked by the bed's independent signer), used only through ordinary
// programs (ls, cat, cmp, stat, cp, mv, rm, rmdir, mkdir, truncate, rsync)
// and checked against the bucket with boto3. Without a usable /dev/fuse every
// test reports itself skipped with the reason.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <map>
#include <set>

#include "tests/extension/mount/mount_process.h"

namespace tolvo::extension::test {
namespace {

using test_support::S3TestBed;
using test_support::wait_until;

// Seeding and the listing test both loop over this count, so a change here moves both together.
// Names stay equally wide up to 10000 objects, because big_name pads to four digits.
constexpr int kBigFolder = 1000;

// Number 7 gives obj-0007.bin. Seeding and checking both build names here, so a listed name can be
// matched exactly.
std::string big_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "obj-%04d.bin", i);
  return name;
}

// `ls -l` of a folder as name -> (kind and mode, size).
std::map<std::string, std::pair<std::string, std::uint64_t>> ls_l(const fs::path& folder) {
  // The +%s style prints the time as one field, so exactly six fields stand before the name. A
  // style that prints month, day and hour apart would shift the name.
  auto run = run_program({"ls", "-l", "--time-style=+%s", folder.string()});
  EXPECT_TRUE(run.status.success()) << run.err;
  std::map<std::string, std::pair<std::string, std::uint64_t>> out;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string mode, links, user, group, time, name;
    std::uint64_t size = 0;
    // On the "total N" line the third read already fails, because the line holds only two words.
    if (!(f >> mode >> links >> user >> group >> size >> time)) continue;  // "total N"
    // The rest of the line is taken whole because a name may hold spaces, as "a b ü.txt" does. The
    // std::ws drops the gap after the time first.
    std::getline(f >> std::ws, name);
    out[name] = {mode, size};
  }
  // After a failed ls the test is marked failed, but the map is still returned, possibly empty.
  // Callers that index it with [] then read an empty mode and size 0 for a missing name.
  return out;
}

// The bucket is seeded and mounted once for the suite, so what one test changes or lists is there
// for the next. The listing test counts the root's entries and the read-only test needs ro/ not
// listed yet, so a new test should keep to names of its own, as the work/ folder does.
class MountTest : public MountedBucketTest {
 public:
  static void SetUpTestSuite() {
    // A failed ASSERT leaves only this callback, so the objects after it are then not seeded.
    mount_bucket([](S3TestBed& bed) {
      ASSERT_TRUE(bed.put_object(kBucket, "top.txt", "top level\n"));
      ASSERT_TRUE(bed.put_object(kBucket, "docs/readme.txt", "hello from the bucket\n"));
      ASSERT_TRUE(bed.put_object(kBucket, "docs/a b ü.txt", "spaces and more\n"));
      // An empty object whose key ends in a slash stands for a folder with nothing in it. Without
      // it the bucket would hold no key to show the folder by.
      ASSERT_TRUE(bed.put_object(kBucket, "empty/", ""));
      ASSERT_TRUE(bed.put_object(kBucket, "kept/", ""));
      ASSERT_TRUE(bed.put_object(kBucket, "ro/file.txt", "read only\n"));
      ASSERT_TRUE(bed.put_object(kBucket, "ro/sub/", ""));
      // The bytes are kept after the upload (3 << 20 is 3145728 of them) so that the read test can
      // compare what the mount returns with them.
      clip_ = new std::string(random_bytes(3u << 20, 7));
      ASSERT_TRUE(bed.put_object(kBucket, "media/clip.bin", *clip_));
      for (int i = 0; i < kBigFolder; ++i) {
        // Sizes run from 0 to 16 and then start over, so obj-0020.bin has 3 bytes. Neighbours
        // differ in size, which shows up a size attached to the wrong name.
        ASSERT_TRUE(bed.put_object(kBucket, "big/" + big_name(i), std::string(static_cast<std::size_t>(i % 17), 'x')));
      }
    });
  }

  static void TearDownTestSuite() {
    unmount_bucket();
    delete clip_;
    clip_ = nullptr;
  }

  // It is static because the suite's static set-up fills it, and null until the seeding has
  // reached the clip.
  static inline std::string* clip_ = nullptr;
};

TEST_F(MountTest, ListsFoldersAndFilesWithTheirSizes) {
  auto root = ls_l(mount_->point());
  // Six folders and top.txt make seven. The work folder that a later test creates would make it
  // eight, so this count holds only before that test has run.
  ASSERT_EQ(root.size(), 7u) << ::testing::PrintToString(root);
  for (const char* folder : {"big", "docs", "empty", "kept", "media", "ro"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(root[folder].first, "drwxr-xr-x");
  }
  // "top level\n" is 10 bytes with its newline, and the sizes below count the newline in the same
  // way.
  EXPECT_EQ(root["top.txt"], (std::pair<std::string, std::uint64_t>{"-rw-r--r--", 10}));

  auto docs = ls_l(at("docs"));
  EXPECT_EQ(docs["a b ü.txt"].second, 16u);
  EXPECT_EQ(docs["readme.txt"].second, 22u);
  EXPECT_TRUE(ls_l(at("empty")).empty());

  auto big = ls_l(at("big"));
  ASSERT_EQ(big.size(), static_cast<std::size_t>(kBigFolder));
  for (int i = 0; i < kBigFolder; ++i) {
    // A lookup with find tells a missing file from an empty one: obj-0000.bin and obj-0017.bin
    // have size 0, which is also what [] would give for a name that is not there.
    const auto found = big.find(big_name(i));
    ASSERT_NE(found, big.end()) << big_name(i);
    ASSERT_EQ(found->second.second, static_cast<std::uint64_t>(i % 17)) << big_name(i);
  }

  // The modification time is the object's, and a second listing is answered
  // from what the first one learnt.
  auto stat = run_program({"stat", "-c", "%s %F", at("docs/readme.txt").string()});
  EXPECT_EQ(stat.out, "22 regular file\n") << stat.err;
  // Clearing the log here leaves in it only what the second listing sends.
  ASSERT_TRUE(bed_->clear_requests());
  (void)ls_l(at("big"));
  auto log = bed_->requests();
  ASSERT_TRUE(log);
  // The loop passes only on an empty log. Each request found is reported with its method, path and
  // query, which tells what was asked again.
  for (const auto& r : *log) ADD_FAILURE() << "request sent: " << r.method << " " << r.path << "?" << r.query;
}

TEST_F(MountTest, ReadsFilesFetchedThroughTheExtension) {
  auto cat = run_program({"cat", at("docs/readme.txt").string()});
  ASSERT_TRUE(cat.status.success()) << cat.err << mount_->log();
  EXPECT_EQ(cat.out, "hello from the bucket\n");

  test_support::TempDir local;
  // The same bytes are written outside the mount, so that cmp can read both sides as plain files.
  auto copy = local.write("clip.bin", *clip_);
  ASSERT_TRUE(copy);
  // cmp exits with 0 only if both files agree in length and in every byte, so this reads the whole
  // clip through the mount.
  auto cmp = run_program({"cmp", copy->string(), at("media/clip.bin").string()});
  EXPECT_TRUE(cmp.status.success()) << cmp.out << cmp.err;

  // The copy fetched first serves the next open while the item is unchanged.
  ASSERT_TRUE(bed_->clear_requests());
  cmp = run_program({"cmp", copy->string(), at("media/clip.bin").string()});
  EXPECT_TRUE(cmp.status.success()) << cmp.out << cmp.err;
  auto log = bed_->requests();
  ASSERT_TRUE(log);
  // A GET fails the test whether it is for the object or for a listing. Other methods, such as a
  // HEAD asking about the item, are let through.
  for (const auto& r : *log) EXPECT_NE(r.method, "GET") << r.path << "?" << r.query;
}

TEST_F(MountTest, FailuresReadAsErrnoValuesAShellUserKnows) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  // The errno is seen through the text the program prints for it: ENOTDIR as "Not a directory",
  // EPERM as "Operation not permitted". The cases must leave docs/readme.txt in place, because the
  // check after the loop looks for it.
  const Case cases[] = {
      {{"ls", at("missing").string()}, "No such file or directory"},
      {{"cat", at("docs/missing.txt").string()}, "No such file or directory"},
      {{"cat", at("big").string()}, "Is a directory"},
      {{"ls", at("top.txt/inside").string()}, "Not a directory"},
      {{"rmdir", at("docs").string()}, "Directory not empty"},
      {{"rm", at("docs").string()}, "Is a directory"},
      // Nothing but files and folders can be kept in a bucket.
      {{"ln", "-s", "top.txt", at("docs/symbolic").string()}, "Operation not permitted"},
      {{"ln", at("top.txt").string(), at("docs/hard").string()}, "Operation not permitted"},
      {{"mkfifo", at("docs/fifo").string()}, "Operation not permitted"},
      {{"mknod", at("docs/null").string(), "c", "1", "3"}, "Operation not permitted"},
  };
  ASSERT_TRUE(bed_->clear_requests());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
    auto run = run_program(c.argv);
    EXPECT_FALSE(run.status.success());
    // The text is searched for, not compared whole, because the programs put their own name and
    // the path around it.
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // rmdir of a folder that is not empty is refused here: the extension
  // would have deleted everything in it. Nothing was written either.
  EXPECT_TRUE(bed_->head_object(kBucket, "docs/readme.txt"));
  auto log = bed_->requests();
  ASSERT_TRUE(log);
  // GET and HEAD only read, so a PUT, POST or DELETE sent by one of the cases fails here.
  for (const auto& r : *log) EXPECT_TRUE(r.method == "GET" || r.method == "HEAD") << r.method << " " << r.path;
}

// Only a folder the bucket says it no longer has counts as removed: a
// refusal is the program's failure.
TEST_F(MountTest, AFolderWhoseDeletionTheStorageRefusesStays) {
  // The key is kept/, so "media" in this path is the bucket and not the folder of that name. The
  // fault is persistent so that a repeated DELETE is refused as well.
  ASSERT_TRUE(bed_->add_fault({.method = "DELETE",
                               .path = test_support::exact_path("/media/kept/"),
                               .action = test_support::FaultAction::kRespond,
                               .status = 403,
                               .body = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>",
                               .persistent = true}));
  auto rmdir = run_program({"rmdir", at("kept").string()});
  EXPECT_FALSE(rmdir.status.success());
  // The refusal reaches the program as EIO, although the storage answered 403.
  EXPECT_NE(rmdir.err.find("Input/output error"), std::string::npos) << rmdir.err;
  // The log is polled because the line naming the folder may arrive after rmdir has already
  // returned.
  EXPECT_TRUE(wait_until([&] { return mount_->log().find("\"kept\"") != std::string::npos; })) << mount_->log();
  // The folder has to survive on both sides: its key in the bucket, and its entry in the mount's
  // listing.
  EXPECT_EQ(boto3_listing(*bed_, kBucket, "kept/").count("kept/"), 1u);
  EXPECT_EQ(ls_l(mount_->point())["kept"].first, "drwxr-xr-x");
}

TEST_F(MountTest, AReadOnlyDomainRefusesWritesWithEROFSAndSendsNothing) {
  mount_->configure(kBucket, true);
  // Items learnt from now on show what a read-only domain allows in their
  // modes (this folder was never listed before).
  auto ro = ls_l(at("ro"));
  // The write bits are gone, compared with the -rw-r--r-- and drwxr-xr-x of the writable domain.
  EXPECT_EQ(ro["file.txt"].first, "-r--r--r--");
  EXPECT_EQ(ro["sub"].first, "dr-xr-xr-x");
  // The names each command looks up first are answered from these listings.
  (void)ls_l(at("docs"));
  (void)ls_l(at("media"));

  const std::string source = (mount_->home() / "tmp" / "source.txt").string();
  std::ofstream(source) << "new contents\n";
  // The commands cover creating, overwriting, truncating, removing and renaming, both within a
  // folder and across two.
  const std::vector<std::vector<std::string>> refused = {
      {"touch", at("new.txt").string()},
      {"cp", source, at("docs/copy.txt").string()},
      {"cp", source, at("top.txt").string()},
      {"truncate", "-s", "0", at("top.txt").string()},
      {"mkdir", at("docs/sub").string()},
      {"rm", at("top.txt").string()},
      {"rmdir", at("empty").string()},
      {"mv", at("top.txt").string(), at("moved.txt").string()},
      {"mv", at("docs/readme.txt").string(), at("media/readme.txt").string()},
  };
  ASSERT_TRUE(bed_->clear_requests());
  for (const auto& argv : refused) {
    SCOPED_TRACE(argv[0] + " " + argv.back());
    auto run = run_program(argv);
    EXPECT_FALSE(run.status.success());
    EXPECT_NE(run.err.find("Read-only file system"), std::string::npos) << run.err;
  }
  // The log is read before boto3 fetches top.txt below, because that request goes to the same bed
  // and is not the mount's.
  auto log = bed_->requests();
  ASSERT_TRUE(log);
  for (const auto& r : *log) ADD_FAILURE() << "request sent: " << r.method << " " << r.path << "?" << r.query;
  EXPECT_EQ(boto3_get(*bed_, kBucket, "top.txt"), "top level\n");
  // The tests that follow write through the same mount, so the domain has to be made writable
  // again.
  mount_->configure(kBucket, false);
}

TEST_F(MountTest, ChangesMadeWithOrdinaryProgramsReachTheBucket) {
  auto mkdir = run_program({"mkdir", at("work").string()});
  ASSERT_TRUE(mkdir.status.success()) << mkdir.err << mount_->log();

  test_support::TempDir local;
  // 100u << 20 is 104857600 bytes, large enough that the upload is expected to go in parts, which
  // the request log is checked for further down.
  const std::string big = random_bytes(100u << 20, 11);
  auto bigFile = local.write("big.bin", big);
  auto small = local.write("small.txt", "small contents\n");
  auto other = local.write("other.txt", "other contents, longer\n");
  auto treeA = local.write("tree/a.txt", "tree a\n");
  auto treeB = local.write("tree/deeper/b.txt", "tree b\n");
  ASSERT_TRUE(bigFile && small && other && treeA && treeB);

  ASSERT_TRUE(bed_->clear_requests());
  // The order matters, since each step works on what earlier ones left. The small file goes from
  // work/a.txt to work/b.txt, then work/sub/b.txt, and reaches work/moved/b.txt when its folder is
  // renamed; there the longer file overwrites it.
  const std::vector<std::vector<std::string>> steps = {
      {"cp", bigFile->string(), at("work/big.bin").string()},
      {"cmp", bigFile->string(), at("work/big.bin").string()},
      {"cp", small->string(), at("work/a.txt").string()},
      {"mv", at("work/a.txt").string(), at("work/b.txt").string()},
      {"mkdir", at("work/sub").string()},
      {"mv", at("work/b.txt").string(), at("work/sub/b.txt").string()},
      {"mv", at("work/sub").string(), at("work/moved").string()},
      {"cp", other->string(), at("work/moved/b.txt").string()},
      {"touch", at("work/empty.txt").string()},
      {"mkdir", at("work/gone").string()},
      {"rmdir", at("work/gone").string()},
      {"rsync", "-r", (local.path() / "tree").string() + "/", at("work/synced").string()},
      {"rm", at("work/big.bin").string()},
  };
  for (const auto& argv : steps) {
    SCOPED_TRACE(argv[0] + " " + argv.back());
    auto run = run_program(argv);
    // The first failure ends the test, because the later steps would fail only for want of this
    // one.
    ASSERT_TRUE(run.status.success()) << run.out << run.err << mount_->log();
  }
  auto seen = ls_l(at("work/moved"));
  // "other contents, longer\n" has 23 bytes and the small file had 15, so the size shows that the
  // overwrite took effect.
  EXPECT_EQ(seen["b.txt"].second, 23u);
  EXPECT_EQ(run_program({"cat", at("work/synced/deeper/b.txt").string()}).out, "tree b\n");

  // The big file went up in parts.
  auto log = bed_->requests();
  ASSERT_TRUE(log);
  // In S3 a POST with the query "uploads" opens a multipart upload. The POST that completes one
  // carries uploadId instead, which does not contain that word.
  EXPECT_TRUE(std::any_of(log->begin(), log->end(), [](const auto& r) {
    return r.method == "POST" && r.key == "work/big.bin" && r.query.find("uploads") != std::string::npos;
  }));

  // The bucket as boto3 sees it: every file where the programs left it, and
  // nothing left where they took it away.
  std::map<std::string, std::uint64_t> files;
  for (const auto& [key, size] : boto3_listing(*bed_, kBucket, "work/")) {
    // Keys ending in a slash stand for folders and are left out, so only files are compared.
    if (!key.ends_with("/")) files[key] = size;
  }
  const std::map<std::string, std::uint64_t> expected = {
      {"work/empty.txt", 0},
      {"work/moved/b.txt", 23},
      {"work/synced/a.txt", 7},
      {"work/synced/deeper/b.txt", 7},
  };
  // Comparing the whole map also catches leftovers, such as work/a.txt after its rename or
  // work/big.bin after its removal.
  EXPECT_EQ(files, expected);
  EXPECT_EQ(boto3_get(*bed_, kBucket, "work/moved/b.txt"), "other contents, longer\n");
}

// Each way a mount ends leaves the folder unmounted and the program ended
// with 0.
TEST(MountLifecycleTest, EndsCleanlyOnSignalsAndOnAnUnmountFromOutside) {
  // These tests do not use the fixture, so each one that mounts has to check for itself that it
  // can.
  if (auto why = fuse_unavailable()) GTEST_SKIP() << *why;
  auto bed = S3TestBed::start({.buckets = {kBucket}});
  ASSERT_TRUE(bed) << bed.error().message;
  ASSERT_TRUE(bed->put_object(kBucket, "a.txt", "a"));
  for (const char* how : {"SIGTERM", "SIGINT", "SIGHUP", "fusermount3"}) {
    SCOPED_TRACE(how);
    // Each way of ending gets a mount of its own on the shared bed, and it is destroyed before the
    // next one starts.
    MountProcess mount(*bed, kBucket);
    ASSERT_TRUE(mount.start()) << mount.log();
    auto ls = run_program({"ls", mount.point().string()});
    EXPECT_EQ(ls.out, "a.txt\n") << ls.err;
    common::ExitStatus status;
    if (std::string(how) == "fusermount3") {
      auto unmount = run_program({"fusermount3", "-u", mount.point().string()});
      EXPECT_TRUE(unmount.status.success()) << unmount.err;
      // The unmount has already been asked for from outside, so 0 is passed in place of a signal
      // and only the exit status is wanted.
      status = mount.stop(0);
    } else {
      status = mount.stop(std::string(how) == "SIGTERM" ? SIGTERM : std::string(how) == "SIGINT" ? SIGINT : SIGHUP);
    }
    EXPECT_TRUE(status.success()) << "signal " << status.signal << " code " << status.code << "\n" << mount.log();
    // The exit status alone would not show a mount left behind, so the folder is checked too, and
    // then the log.
    EXPECT_FALSE(is_mount_point(mount.point()));
    EXPECT_NE(mount.log().find("unmounted"), std::string::npos) << mount.log();
  }
}

TEST(MountLifecycleTest, ASaveInProgressFinishesBeforeTheMountEnds) {
  if (auto why = fuse_unavailable()) GTEST_SKIP() << *why;
  auto bed = S3TestBed::start({.buckets = {kBucket}});
  ASSERT_TRUE(bed) << bed.error().message;
  MountProcess mount(*bed, kBucket);
  ASSERT_TRUE(mount.start({"-v"})) << mount.log();
  test_support::TempDir local;
  auto source = local.write("clip.bin", random_bytes(40u << 20, 5));
  ASSERT_TRUE(source);

  // cp is started without waiting for it, so that the mount can be told to end while the copy is
  // still under way.
  auto cp = common::ChildProcess::start({.argv = {"cp", source->string(), (mount / "clip.bin").string()},
                                         .env = program_env()});
  ASSERT_TRUE(cp);
  // The signal must not come before the save has begun, or there would be nothing in progress for
  // the mount to finish.
  ASSERT_TRUE(test_support::wait_until([&] { return mount.log().find("createItem begin") != std::string::npos; }))
      << "the save never started\n"
      << mount.log();
  // The mount is stopped first and cp's result collected afterwards. The other way round, the save
  // would be over before the signal.
  const auto status = mount.stop(SIGINT);
  auto copied = common::capture_output(*cp);
  ASSERT_TRUE(copied);
  EXPECT_TRUE(copied->status.success()) << copied->err;
  EXPECT_TRUE(status.success()) << mount.log();
  EXPECT_FALSE(is_mount_point(mount.point()));
  // The bucket must hold exactly this one object at its full 41943040 bytes, so neither a
  // shortened file nor a stray second key passes.
  EXPECT_EQ(boto3_listing(*bed, kBucket), (std::map<std::string, std::uint64_t>{{"clip.bin", 40u << 20}}));
}

TEST(MountLifecycleTest, AMissingMountPointIsAUsageError) {
  // Started without arguments, the program ends with its usage text and code 2, so this test needs
  // neither a bed nor a mount.
  auto run = run_program({TOLVO_MOUNT_EXE});
  EXPECT_EQ(run.status.code, 2);
  EXPECT_NE(run.err.find("usage: tolvo-fileprovider-mount"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tolvo::extension::test
