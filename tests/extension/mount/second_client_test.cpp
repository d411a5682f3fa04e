// tolvo-fileprovider-mount while another client (boto3, through the bed's
// front) changes the bucket behind it: what the mount last listed is older
// than the bucket, and every read, write and creation must act on the object
// as it is now, never on a version that never existed. The bridge keeps its
// folder listings for an hour here and each case has a folder of its own
// (a transfer makes the bridge forget its folder's listing), so the mount
// has certainly not seen the other client's change when a program acts,
// however slow the machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/extension/mount/mount_process.h"

namespace tolvo::extension::test {
namespace {

using test_support::exact_path;
using test_support::FaultAction;
using test_support::S3TestBed;
using test_support::wait_until;

common::CapturedRun python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

class MountSecondClientTest : public MountedBucketTest {
 public:
  static void SetUpTestSuite() {
    mount_bucket(
        [](S3TestBed& bed) {
          ASSERT_TRUE(bed.put_object(kBucket, "newer-cat/a.txt", "OLD"));
          ASSERT_TRUE(bed.put_object(kBucket, "newer-append/a.txt", "ABCDEFGHIJ"));
          ASSERT_TRUE(bed.put_object(kBucket, "newer-seek/a.txt", "0123456789"));
          for (const char* folder : {"unseen-append", "unseen-excl", "unseen-trunc", "unseen-creat", "unseen-late"}) {
            ASSERT_TRUE(bed.put_object(kBucket, std::string(folder) + "/listed.txt", "listed\n"));
          }
          ASSERT_TRUE(bed.put_object(kBucket, "clash/x", "file x\n"));
          ASSERT_TRUE(bed.put_object(kBucket, "clash/x/y.txt", "under the folder x\n"));
          for (const char* folder : {"sizes-negative/", "sizes-letters/", "sizes-empty/", "sizes-overflow/"}) {
            ASSERT_TRUE(bed.put_object(kBucket, std::string(folder) + "file.txt", "seven\n"));
          }
        },
        {"TOLVO_FILEPROVIDER_DIR_CACHE_TTL_SECS=3600"});
  }
  static void TearDownTestSuite() { unmount_bucket(); }

  // The sizes the mount shows for a folder's files, listing it first if it
  // has not yet.
  static std::string sizes_shown(const std::string& path) {
    auto run = run_program({"stat", "-c", "%s", at(path).string()});
    EXPECT_EQ(run.err, "") << mount_->log();
    return run.out;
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
       "newer-cat/a.txt",
       "3\n",
       "NEW-CONTENT-0123456789",
       {"cat"},
       "NEW-CONTENT-0123456789",
       "NEW-CONTENT-0123456789"},
      {">>",
       "newer-append/a.txt",
       "10\n",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd",
       {"python3", "-c", kAppend},
       "",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd+APPEND"},
      {"lseek(SEEK_END)",
       "newer-seek/a.txt",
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

// One open of a name, with the flags given as words, then a write and the
// close; what each call said.
constexpr char kOpenWriteClose[] = R"(
import os, sys
path, flags, data = sys.argv[1], sys.argv[2].split(","), sys.argv[3].encode()
bits = os.O_WRONLY
for name in flags:
    bits |= {"creat": os.O_CREAT, "excl": os.O_EXCL, "trunc": os.O_TRUNC, "append": os.O_APPEND}[name]
try:
    fd = os.open(path, bits, 0o666)
except OSError as e:
    print("open:", os.strerror(e.errno))
    sys.exit(0)
os.write(fd, data)
try:
    os.close(fd)
    print("closed")
except OSError as e:
    print("close:", os.strerror(e.errno))
)";

TEST_F(MountSecondClientTest, ACreationOfANameTheListingLacksOpensTheObjectThereIfAny) {
  const struct {
    const char* what;
    std::string key;
    std::string flags;
    std::string data;
    std::string said;
    std::string stored;
  } cases[] = {
      {">> of an object the mount has not seen", "unseen-append/a.txt", "creat,append", "+X", "closed\n", "0123+X"},
      {"O_CREAT|O_EXCL of it", "unseen-excl/a.txt", "creat,excl", "mine", "open: File exists\n", "0123"},
      {"> of it", "unseen-trunc/a.txt", "creat,trunc", "mine", "closed\n", "mine"},
      {"O_CREAT alone, writing over its start", "unseen-creat/a.txt", "creat", "AB", "closed\n", "AB23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sizes_shown(c.key.substr(0, c.key.find('/')) + "/listed.txt"), "7\n");
    boto3_put(*bed_, kBucket, c.key, "0123");
    ASSERT_FALSE(fs::exists(at(c.key))) << "the mount saw the object before the program acted";
    auto run = python(kOpenWriteClose, {at(c.key).string(), c.flags, c.data});
    EXPECT_EQ(run.out, c.said) << run.err << mount_->log();
    EXPECT_EQ(boto3_get(*bed_, kBucket, c.key), c.stored);
  }
}

// A new file whose name another client takes while it is being written.
constexpr char kCreateWaitClose[] = R"(
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
os.write(fd, b"mine")
print("created", flush=True)
sys.stdin.readline()
try:
    os.close(fd)
    print("closed")
except OSError as e:
    print("close:", os.strerror(e.errno))
)";

TEST_F(MountSecondClientTest, TheSaveOfANewFileNeverReplacesAnObjectThatAppearedMeanwhile) {
  const std::string key = "unseen-late/late.txt";
  ASSERT_EQ(sizes_shown("unseen-late/listed.txt"), "7\n");
  auto started = common::ChildProcess::start({.argv = {"python3", "-c", kCreateWaitClose, at(key).string()},
                                              .env = program_env(),
                                              .in = common::StdStream::kPipe,
                                              .out = common::StdStream::kPipe});
  ASSERT_TRUE(started) << started.error().message;
  auto& writer = *started;
  std::string out;
  char c = 0;
  while (out.find('\n') == std::string::npos && ::read(writer.stdout_fd(), &c, 1) == 1) out += c;
  ASSERT_EQ(out, "created\n");
  boto3_put(*bed_, kBucket, key, "theirs");
  ASSERT_EQ(::write(writer.stdin_fd(), "\n", 1), 1);
  auto closed = common::capture_output(writer);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->out, "close: File exists\n") << mount_->log();
  EXPECT_EQ(boto3_get(*bed_, kBucket, key), "theirs");
  EXPECT_TRUE(wait_until([&] { return mount_->log().find("\"" + key + "\" was not saved") != std::string::npos; }))
      << mount_->log();
}

// Keys clash/x and clash/x/y.txt: a file and a folder of one name.
TEST_F(MountSecondClientTest, AFileAndAFolderOfOneNameShowTheFileAndSaySoOnce) {
  for (int listing = 0; listing < 2; ++listing) {
    auto ls = run_program({"ls", "-l", "--time-style=+%s", at("clash").string()});
    EXPECT_TRUE(ls.status.success()) << ls.err;
    // Mode and size of each entry: one, the file.
    std::vector<std::string> entries;
    std::istringstream lines(ls.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string mode, links, user, group, size, time, name;
      if (f >> mode >> links >> user >> group >> size >> time >> name)
        entries.push_back(mode + " " + size + " " + name);
    }
    EXPECT_EQ(entries, std::vector<std::string>{"-rw-r--r-- 7 x"}) << ls.out;
  }
  EXPECT_EQ(run_program({"cat", at("clash/x").string()}).out, "file x\n");
  // A name the bucket cannot hold is refused with a line of its own: once it
  // is read, every line said before it is too.
  EXPECT_FALSE(run_program({"mkdir", at("clash/ said").string()}).status.success());
  ASSERT_TRUE(wait_until([&] { return mount_->log().find("\"clash/ said\"") != std::string::npos; })) << mount_->log();
  const std::string said = mount_->log();
  const std::string hidden = "\"clash/x\" is both a file and a folder";
  const auto first = said.find(hidden);
  ASSERT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find(hidden, first + 1), std::string::npos) << said;
}

TEST_F(MountSecondClientTest, AListingWhoseSizeIsNoNumberFailsItsFolder) {
  const struct {
    const char* folder;
    std::string size;
  } cases[] = {
      {"sizes-negative", "-5"},
      {"sizes-letters", "abc"},
      {"sizes-empty", ""},
      {"sizes-overflow", "18446744073709551616"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>media</Name>"
        "<Prefix>" +
        std::string(c.folder) +
        "/</Prefix><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys>"
        "<Delimiter>/</Delimiter><EncodingType>url</EncodingType><IsTruncated>false</IsTruncated>"
        "<Contents><Key>" +
        std::string(c.folder) +
        "/file.txt</Key><LastModified>2024-01-01T00:00:00.000Z"
        "</LastModified><ETag>&quot;0123456789abcdef0123456789abcdef&quot;</ETag><Size>" +
        c.size + "</Size><StorageClass>STANDARD</StorageClass></Contents></ListBucketResult>";
    ASSERT_TRUE(bed_->add_fault({.method = "GET",
                                 .path = "^/media/?$",
                                 .query = "prefix=" + std::string(c.folder),
                                 .action = FaultAction::kRespond,
                                 .status = 200,
                                 .body = body,
                                 .persistent = true}));
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ls", at(c.folder).string()},
          std::vector<std::string>{"cat", at(std::string(c.folder) + "/file.txt").string()}}) {
      SCOPED_TRACE(argv.front());
      auto run = run_program(argv);
      EXPECT_FALSE(run.status.success()) << run.out;
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find("Input/output error"), std::string::npos) << run.err;
    }
  }
}

}  // namespace
}  // namespace tolvo::extension::test
