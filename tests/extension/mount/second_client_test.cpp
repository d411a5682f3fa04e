// tolvo-fileprovider-mount while another client (boto3, through the bed's
// front) changes the bucket behind it: what the mount last listed is older
// than the bucket, and every read, write and creation must act on the object
// as it is now, never on a version that never existed. The bridge keeps its
// folder listings for an hour here, so the mount has certainly not seen the
// other client's change when a program acts, however slow the machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/extension/mount/mount_process.h"

namespace tolvo::extension::test {
namespace {

using test_support::S3TestBed;

class MountSecondClientTest : public MountedBucketTest {
 public:
  static void SetUpTestSuite() {
    mount_bucket(
        [](S3TestBed& bed) {
          ASSERT_TRUE(bed.put_object(kBucket, "newer/cat.txt", "OLD"));
          ASSERT_TRUE(bed.put_object(kBucket, "newer/append.txt", "ABCDEFGHIJ"));
          ASSERT_TRUE(bed.put_object(kBucket, "newer/seek.txt", "0123456789"));
        },
        {"TOLVO_FILEPROVIDER_DIR_CACHE_TTL_SECS=3600"});
  }
  static void TearDownTestSuite() { unmount_bucket(); }

  // The sizes the mount shows for a folder's files, listing it first if it
  // has not yet.
  static std::string sizes_shown(const std::string& path) {
    return run_program({"stat", "-c", "%s", at(path).string()}).out;
  }
};

// bash's `>> file` and a program that seeks to the end before it writes.
constexpr char kAppend[] = R"(
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o666)
os.write(fd, sys.argv[2].encode())
os.close(fd)
)";
constexpr char kSeekEnd[] = R"(
import os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
print(os.lseek(fd, 0, os.SEEK_END))
os.write(fd, sys.argv[2].encode())
os.close(fd)
)";

TEST_F(MountSecondClientTest, ReadsAndWritesUseTheObjectAsItIsNow) {
  const struct {
    const char* what;
    std::string key;
    std::string old_size;
    std::string newer;
    std::vector<std::string> argv;
    std::string printed;
    std::string stored;
  } cases[] = {
      {"cat",
       "newer/cat.txt",
       "3\n",
       "NEW-CONTENT-0123456789",
       {"cat"},
       "NEW-CONTENT-0123456789",
       "NEW-CONTENT-0123456789"},
      {">>",
       "newer/append.txt",
       "10\n",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd",
       {"python3", "-c", kAppend},
       "",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd+APPEND"},
      {"lseek(SEEK_END)",
       "newer/seek.txt",
       "10\n",
       "0123456789ABCDEFGHIJ",
       {"python3", "-c", kSeekEnd},
       "20\n",
       "0123456789ABCDEFGHIJ+APPEND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The mount has listed the old version; then the other client writes.
    ASSERT_EQ(sizes_shown(c.key), c.old_size);
    boto3_put(*bed_, kBucket, c.key, c.newer);
    ASSERT_EQ(sizes_shown(c.key), c.old_size) << "the mount saw the new version before the program acted";

    std::vector<std::string> argv = c.argv;
    argv.push_back(at(c.key).string());
    if (argv.front() == "python3") argv.push_back("+APPEND");
    auto run = run_program(argv);
    EXPECT_TRUE(run.status.success()) << run.err << mount_->log();
    EXPECT_EQ(run.out, c.printed);
    EXPECT_EQ(boto3_get(*bed_, kBucket, c.key), c.stored);
    EXPECT_EQ(run_program({"cat", at(c.key).string()}).out, c.stored);
    EXPECT_EQ(sizes_shown(c.key), std::to_string(c.stored.size()) + "\n");
  }
}

}  // namespace
}  // namespace tolvo::extension::test
