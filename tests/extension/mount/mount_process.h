// tolvo-fileprovider-mount as a user runs it, for tests and benchmarks: a
// home folder whose App Group holds the configuration for an S3 test bed's
// bucket, the program started on a mount point in that home, its standard
// error kept, and the stop by a signal or by fusermount3 -u.
//
//   auto why = fuse_unavailable();            // a reason to skip, or nothing
//   MountProcess mount(bed, "media");         // writes the configuration
//   ASSERT_TRUE(mount.start()) << mount.log();
//   ... ls mount.point() ...
//   auto exit = mount.stop(SIGTERM);          // exit status; unmounted
//
// Beside it, ordinary programs run by argv, the bucket read back with boto3
// (boto3_listing, boto3_get), and MountedBucketTest: one mount for a whole
// suite.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/json.h"
#include "tests/extension/bed_config.h"
#include "tests/support/address_lookups.h"
#include "tests/support/s3_test_bed.h"
#include "tests/support/temp_dir.h"
#include "tests/support/waiting.h"

#if !defined(TOLVO_MOUNT_EXE) || !defined(TOLVO_SOURCE_DIR)
#error "TOLVO_MOUNT_EXE and TOLVO_SOURCE_DIR must name the built program and the source tree"
#endif

namespace tolvo::extension::test {

namespace fs = std::filesystem;

// The bucket the tests mount.
inline constexpr char kBucket[] = "media";

// Why a FUSE mount cannot be made here, or nothing when it can.
inline std::optional<std::string> fuse_unavailable() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not usable here: " + std::string(std::strerror(errno));
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (::access((fs::path(dir) / "fusermount3").c_str(), X_OK) == 0) return std::nullopt;
  }
  return "fusermount3 is not installed (scripts/setup installs fuse3)";
}

// Whether `point` is a mount point now (the fifth field of mountinfo).
inline bool is_mount_point(const fs::path& point) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string f;
    for (int i = 0; i < 5 && fields >> f; ++i) {
    }
    if (f == point.string()) return true;
  }
  return false;
}

// The environment ordinary programs run with: messages in English, and
// the same search path.
inline std::vector<std::string> program_env() {
  const char* path = std::getenv("PATH");
  return {"LC_ALL=C", std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};
}

// Runs an ordinary program (argv, never a shell).
inline common::CapturedRun run_program(std::vector<std::string> argv,
                                       std::chrono::seconds timeout = std::chrono::seconds(300)) {
  auto run = common::run_and_capture({.argv = std::move(argv), .env = program_env()}, {.timeout = timeout});
  if (!run) return {.status = {.signaled = false, .code = 127}, .out = {}, .err = run.error().message};
  return *run;
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// The bucket as boto3 lists it (through the bed's front, signed by boto3):
// key -> size.
inline std::map<std::string, std::uint64_t> boto3_listing(const test_support::S3TestBed& bed, const std::string& bucket,
                                                          const std::string& prefix = "") {
  auto run = run_program({"python3", std::string(TOLVO_SOURCE_DIR) + "/tests/support/s3bed/s3util.py", "--ready-file",
                          bed.ready_file().string(), "ls", bucket, prefix});
  EXPECT_TRUE(run.status.success()) << run.err;
  std::map<std::string, std::uint64_t> out;
  auto doc = common::parse_json(run.out);
  if (!doc || !doc->is_array()) {
    ADD_FAILURE() << "s3util ls answered: " << run.out;
    return out;
  }
  for (const auto& o : *doc) out[o.value("key", std::string())] = o.value("size", std::uint64_t{0});
  return out;
}

// Another client writing the object, with boto3 through the bed's front.
inline void boto3_put(const test_support::S3TestBed& bed, const std::string& bucket, const std::string& key,
                      const std::string& bytes) {
  test_support::TempDir local;
  auto file = local.write("body", bytes);
  ASSERT_TRUE(file) << file.error().message;
  auto run = run_program({"python3", std::string(TOLVO_SOURCE_DIR) + "/tests/support/s3bed/s3util.py", "--ready-file",
                          bed.ready_file().string(), "put", bucket, key, file->string()});
  ASSERT_TRUE(run.status.success()) << key << ": " << run.err;
}

inline std::string boto3_get(const test_support::S3TestBed& bed, const std::string& bucket, const std::string& key) {
  auto run = run_program({"python3", std::string(TOLVO_SOURCE_DIR) + "/tests/support/s3bed/s3util.py", "--ready-file",
                          bed.ready_file().string(), "get", bucket, key, "-"});
  EXPECT_TRUE(run.status.success()) << key << ": " << run.err;
  return run.out;
}

class MountProcess {
 public:
  MountProcess(const test_support::S3TestBed& bed, const std::string& bucket, bool read_only = false)
      : bed_(bed) {
    fs::create_directories(group());
    fs::create_directories(point_);
    fs::create_directories(home_.path() / "tmp");
    configure(bucket, read_only);
  }
  ~MountProcess() {
    if (child_) (void)stop(SIGTERM);
    if (is_mount_point(point_)) (void)run_program({"fusermount3", "-u", "-z", point_.string()});
  }
  MountProcess(const MountProcess&) = delete;
  MountProcess& operator=(const MountProcess&) = delete;

  [[nodiscard]] fs::path group() const {
    return home_.path() / "Library" / "Group Containers" / "QM7ZX2RLT4.group.com.tolvo.fileprovider";
  }
  [[nodiscard]] const fs::path& point() const { return point_; }
  [[nodiscard]] fs::path operator/(const std::string& name) const { return point_ / name; }
  [[nodiscard]] const fs::path& home() const { return home_.path(); }

  // The host application's configuration in the App Group; the extension
  // reads its read-only switch afresh at every use.
  void configure(const std::string& bucket, bool read_only) {
    std::ofstream(group() / "config.json") << bed_config(bed_, bucket, read_only);
  }

  // Starts the program and waits until the folder is mounted. `extra_env`:
  // NAME=VALUE entries added to its environment.
  [[nodiscard]] bool start(std::vector<std::string> extra_args = {}, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> argv = {TOLVO_MOUNT_EXE};
    for (auto& a : extra_args) argv.push_back(std::move(a));
    argv.push_back(point_.string());
    std::vector<std::string> env = program_env();
    env.push_back("HOME=" + home_.path().string());
    env.push_back("TMPDIR=" + (home_.path() / "tmp").string());
    env.push_back("TOLVO_EXTRA_CA_FILE=" + bed_.ca_file().string());
    env.push_back("TOLVO_PLUGIN_LOG_PATH=" + (home_.path() / "plugin.log").string());
    // The leak checker's options are the mount's own: its suppressions.
    for (auto& entry : test_support::bridge_child_environment()) {
      if (!entry.starts_with("LSAN_OPTIONS=")) env.push_back(std::move(entry));
    }
    env.push_back("LSAN_OPTIONS=suppressions=" + std::string(TOLVO_SOURCE_DIR) + "/tests/extension/mount/lsan.supp");
    for (auto& entry : extra_env) env.push_back(std::move(entry));
    auto child = common::ChildProcess::start(
        {.argv = argv, .env = env, .in = common::StdStream::kNull, .out = common::StdStream::kNull,
         .err = common::StdStream::kPipe});
    if (!child) {
      append("could not start: " + child.error().message);
      return false;
    }
    child_.emplace(std::move(*child));
    const int err = child_->release_stderr();
    reader_ = std::thread([this, err] {
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::read(err, buf, sizeof buf)) > 0) append(std::string(buf, static_cast<std::size_t>(n)));
      ::close(err);
    });
    bool ended = false;
    (void)test_support::wait_until([&] {
      if (auto exited = child_->has_exited(); exited && *exited) ended = true;
      return ended || is_mount_point(point_);
    });
    return !ended && is_mount_point(point_);
  }

  [[nodiscard]] pid_t pid() const { return child_ ? child_->pid() : -1; }

  // Sends the signal (0: none, the caller unmounts from outside) and waits
  // for the program to end. A program killed with SIGKILL leaves its mount
  // behind, which is then taken away as a user would (fusermount3 -u -z).
  [[nodiscard]] common::ExitStatus stop(int signal_number) {
    if (!child_) return {.signaled = false, .code = -1};
    if (signal_number != 0) child_->kill(signal_number);
    auto status = child_->wait();
    child_.reset();
    if (reader_.joinable()) reader_.join();
    if (signal_number == SIGKILL && is_mount_point(point_)) {
      (void)run_program({"fusermount3", "-u", "-z", point_.string()});
    }
    return status.value_or(common::ExitStatus{.signaled = false, .code = -1});
  }

  [[nodiscard]] std::string log() const {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  void clear_log() {
    std::lock_guard<std::mutex> lock(mu_);
    log_.clear();
  }

 private:
  void append(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    log_ += text;
  }

  const test_support::S3TestBed& bed_;
  test_support::TempDir home_;
  fs::path point_ = home_.path() / "bucket";
  std::optional<common::ChildProcess> child_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string log_;
};

// One mount of the bucket for a whole suite, as a user keeps one mounted.
// A suite calls mount_bucket() from SetUpTestSuite with what the bed holds
// before the mount lists anything (and, where it needs them, entries for the
// mount's environment), and unmount_bucket() from TearDownTestSuite. The bed and the mount are made by the first test's
// SetUp, so a set-up that goes wrong (the bed does not start, `fill` fails,
// the mount does not come up) fails that test and every later one of the
// suite with the reason; gtest would report a failure in SetUpTestSuite as
// every test skipped. Only a machine without a usable /dev/fuse skips them.
class MountedBucketTest : public ::testing::Test {
 protected:
  static void mount_bucket(std::function<void(test_support::S3TestBed&)> fill, std::vector<std::string> env = {}) {
    fill_ = std::move(fill);
    env_ = std::move(env);
    set_up_failure_.clear();
    tried_ = false;
  }

  static void unmount_bucket() {
    if (mount_ != nullptr) {
      const auto status = mount_->stop(SIGTERM);
      EXPECT_TRUE(status.success()) << mount_->log();
      EXPECT_FALSE(is_mount_point(mount_->point()));
    }
    delete mount_;
    mount_ = nullptr;
    delete bed_;
    bed_ = nullptr;
    fill_ = nullptr;
  }

  // Each test starts writable and without faults.
  void SetUp() override {
    if (auto why = fuse_unavailable()) GTEST_SKIP() << *why;
    if (!tried_) {
      tried_ = true;
      set_up_bucket();
      if (HasFatalFailure()) {
        set_up_failure_ = "see the first test of the suite";
        return;
      }
    }
    ASSERT_TRUE(set_up_failure_.empty()) << "the suite's bed and mount could not be set up: " << set_up_failure_;
    mount_->configure(kBucket, false);
    ASSERT_TRUE(bed_->clear_faults());
  }

  static fs::path at(const std::string& name) { return mount_->point() / name; }

  static inline test_support::S3TestBed* bed_ = nullptr;
  static inline MountProcess* mount_ = nullptr;

 private:
  void set_up_bucket() {
    auto bed = test_support::S3TestBed::start({.buckets = {kBucket}});
    ASSERT_TRUE(bed) << bed.error().message;
    bed_ = new test_support::S3TestBed(std::move(*bed));
    if (fill_) fill_(*bed_);
    if (HasFatalFailure()) return;
    mount_ = new MountProcess(*bed_, kBucket);
    ASSERT_TRUE(mount_->start({}, env_)) << mount_->log();
  }

  static inline std::function<void(test_support::S3TestBed&)> fill_;
  static inline std::vector<std::string> env_;
  static inline bool tried_ = false;
  static inline std::string set_up_failure_;
};

}  // namespace tolvo::extension::test
