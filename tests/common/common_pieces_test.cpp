// The shared pieces every job leans on: cancellation, atomic documents and
// child processes, each against real threads, files and processes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/cancel_token.h"
#include "common/child_process.h"
#include "common/private_temp_dir.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "tests/support/result_matchers.h"
#include "tests/support/temp_dir.h"

namespace tolvo::common {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::ErrorIs;
using test_support::IsOk;

ProcessSpec spec_of(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  return spec;
}

TEST(CancelTokenTest, CopiesShareOneStateAndCallbacksRunOnce) {
  CancelToken token;
  CancelToken copy = token;
  std::atomic<int> runs{0};
  auto reg = copy.on_cancel([&] { ++runs; });
  EXPECT_FALSE(token.wait_for(1ms));
  token.cancel();
  copy.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_TRUE(copy.wait_for(10s));  // returns at once
  EXPECT_EQ(runs.load(), 1);
  auto late = token.on_cancel([&] { ++runs; });  // already cancelled: runs now
  EXPECT_EQ(runs.load(), 2);
}

TEST(CancelTokenTest, DroppingARegistrationWaitsForItsRunningCallback) {
  // The callback touches state owned by the registering scope; dropping the
  // registration must not return while the callback still runs.
  CancelToken token;
  std::atomic<bool> started{false};
  auto state = std::make_unique<std::atomic<int>>(0);
  auto reg = std::make_unique<CancelToken::Registration>(token.on_cancel([&, s = state.get()] {
    started = true;
    std::this_thread::sleep_for(100ms);
    s->store(1);
  }));
  std::thread canceller([&] { token.cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_EQ(state->load(), 1);
  state.reset();
  canceller.join();
}

TEST(AtomicFileTest, ReplacesWholeAndLeavesNoTemporaryBehind) {
  test_support::TempDir dir;
  const fs::path target = dir / "status.tmp";  // a target that looks like a temporary name
  ASSERT_TRUE(write_file_atomic(target, "first"));
  ASSERT_TRUE(write_json_atomic(target, Json{{"b", 1}, {"a", "x"}}));
  EXPECT_EQ(*read_file(target), R"({"a":"x","b":1})");

  const mode_t old = umask(027);
  ASSERT_TRUE(write_file_atomic(dir / "masked", "x", {.create_parents = false, .mode = 0666}));
  umask(old);
  EXPECT_EQ(fs::status(dir / "masked").permissions() & fs::perms::all, static_cast<fs::perms>(0640));

  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) (void)write_file_atomic(target, std::string(1000 + i, static_cast<char>('a' + i)));
    });
  }
  for (auto& w : writers) w.join();
  const std::string last = *read_file(target);
  EXPECT_EQ(last, std::string(last.size(), last.at(0)));  // one writer's whole text
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2);

  EXPECT_FALSE(write_file_atomic(dir / "no" / "such" / "dir" / "f", "x"));
  EXPECT_TRUE(write_json_atomic(dir / "made" / "on" / "demand.json", Json::object()));
}

TEST(AtomicFileTest, ContentMadeInPiecesArrivesWholeOrNotAtAll) {
  test_support::TempDir dir;
  const fs::path target = dir / "log.json";
  ASSERT_TRUE(write_file_atomic(target, [](const ByteSink& put) -> Status {
    for (const char* piece : {"{", "\"a\":", "1", "}"}) {
      if (auto st = put(piece); !st) return st;
    }
    return {};
  }));
  EXPECT_EQ(*read_file(target), R"({"a":1})");

  // A producer that fails half-way leaves the old file and no temporary.
  const auto failed = write_file_atomic(target, [](const ByteSink& put) -> Status {
    if (auto st = put("{\"half\":"); !st) return st;
    return fail(Code::kInternal, "ran out");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "ran out");
  EXPECT_EQ(*read_file(target), R"({"a":1})");
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

// Content of many MiB is handed to the disk while it is still being made:
// it must still land whole and byte for byte, and a write that fails after
// some of it went out must fail as before, with the old file kept.
TEST(AtomicFileTest, ALargeContentLandsWholeAndAFailedOneLeavesTheOldFile) {
  test_support::TempDir dir;
  const fs::path target = dir / "video_log.json";
  ASSERT_TRUE(write_file_atomic(target, "old"));

  // Pieces of uneven sizes, some far larger than any step, none aligned.
  std::string expected;
  const auto produce = [&](const ByteSink& put) -> Status {
    for (std::size_t i = 0; i < 40; ++i) {
      std::string piece((i % 7 == 3 ? 3u << 20 : 97'003u) + i, static_cast<char>('a' + i % 26));
      piece.front() = static_cast<char>('0' + i % 10);
      expected += piece;
      if (auto st = put(piece); !st) return st;
    }
    return {};
  };
  ASSERT_THAT(write_file_atomic(target, produce), IsOk());
  ASSERT_GT(expected.size(), std::size_t{20} << 20);
  EXPECT_TRUE(*read_file(target) == expected);

  // A file-size limit makes a write fail half-way, after several MiB went
  // out: the same error as any failed write, the old file, no temporary.
  struct FileSizeLimit {
    rlimit old{};
    void (*old_handler)(int) = SIG_DFL;
    explicit FileSizeLimit(rlim_t bytes) {
      old_handler = std::signal(SIGXFSZ, SIG_IGN);
      getrlimit(RLIMIT_FSIZE, &old);
      rlimit limited = old;
      limited.rlim_cur = bytes;
      setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
      setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, old_handler);
    }
  };
  const std::string before = *read_file(target);
  Status failed;
  {
    const FileSizeLimit limit(std::size_t{14} << 20);
    expected.clear();
    failed = write_file_atomic(target, produce);
  }
  const Error too_big = error_from_errno(EFBIG);
  EXPECT_THAT(failed, ErrorIs(too_big.code, too_big.message));
  EXPECT_TRUE(*read_file(target) == before);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(AtomicFileTest, CopyReplacesTheTargetWholeWithTheAskedMode) {
  test_support::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "src", std::string(200000, 's')));
  ASSERT_TRUE(write_file_atomic(dir / "dst", "old"));
  const mode_t old = umask(077);
  ASSERT_THAT(copy_file_atomic(dir / "src", dir / "dst", {.mode = 0755}), IsOk());
  umask(old);
  EXPECT_EQ(*read_file(dir / "dst"), std::string(200000, 's'));
  EXPECT_EQ(fs::status(dir / "dst").permissions() & fs::perms::all, static_cast<fs::perms>(0755));

  // Asked to, the umask applies; a name of the longest length still gets a
  // temporary name of its own.
  const std::string longest(max_name_length(dir.path()), 'n');
  const mode_t before = umask(077);
  ASSERT_THAT(copy_file_atomic(dir / "src", dir / longest, {.mode = 0666, .apply_umask = true}), IsOk());
  umask(before);
  EXPECT_EQ(fs::status(dir / longest).permissions() & fs::perms::all, static_cast<fs::perms>(0600));
  EXPECT_EQ(*read_file(dir / longest), std::string(200000, 's'));
  fs::remove(dir / longest);

  // A missing source leaves the target as it was and no temporary behind.
  CopyStep step = CopyStep::kMode;
  EXPECT_THAT(copy_file_atomic(dir / "nope", dir / "dst", {}, &step),
              ErrorIs(Code::kNotFound, "No such file or directory"));
  EXPECT_EQ(step, CopyStep::kCopy);
  EXPECT_THAT(copy_file_atomic(dir / "src", dir / "no" / "dst"), ErrorIs(Code::kNotFound));
  EXPECT_EQ(*read_file(dir / "dst"), std::string(200000, 's'));
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2);
}

TEST(AtomicFileTest, ATemporaryFileReachesItsNameOnlyWhenPlaced) {
  test_support::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "model.bin", "old"));
  {
    // Abandoned half way (a failed download): the target keeps its bytes,
    // and the temporary file goes, also after a move.
    auto temp = SiblingTempFile::create(dir / ".inflight.model.bin", 0666);
    ASSERT_THAT(temp, IsOk());
    EXPECT_TRUE(temp->path().filename().string().starts_with(".inflight.model.bin."));
    ASSERT_THAT(temp->write("half"), IsOk());
    SiblingTempFile moved(std::move(*temp));
    EXPECT_TRUE(fs::exists(moved.path()));
  }
  EXPECT_EQ(*read_file(dir / "model.bin"), "old");
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);

  auto temp = SiblingTempFile::create(dir / ".inflight.model.bin", 0666);
  ASSERT_THAT(temp, IsOk());
  ASSERT_THAT(temp->write("whole"), IsOk());
  ASSERT_THAT(temp->close(), IsOk());
  ASSERT_THAT(temp->place(dir / "model.bin"), IsOk());
  EXPECT_EQ(*read_file(dir / "model.bin"), "whole");
  EXPECT_FALSE(fs::exists(temp->path()));

  // The error text the install documents carry has the number.
  EXPECT_THAT(SiblingTempFile::create(dir / "no" / "x", 0666, ErrnoText::kDescriptionAndNumber),
              ErrorIs(Code::kNotFound, "No such file or directory (os error 2)"));
  EXPECT_THAT(read_file(dir / "nope", ErrnoText::kDescriptionAndNumber),
              ErrorIs(Code::kNotFound, "No such file or directory (os error 2)"));
}

TEST(AtomicFileTest, ATemporaryFileNamedByItsCallerNeverTakesAnExistingName) {
  test_support::TempDir dir;
  // A file already there and a link planted at the next name (pointing at a
  // file outside) are both passed over; the third name is used.
  ASSERT_TRUE(write_file_atomic(dir / "t.0.part", "someone's"));
  ASSERT_TRUE(write_file_atomic(dir / "outside", "not ours"));
  fs::create_symlink(dir / "outside", dir / "t.1.part");
  int asked = 0;
  auto temp = SiblingTempFile::create_named(
      [&]() -> Result<fs::path> { return dir / ("t." + std::to_string(asked++) + ".part"); }, 0666);
  ASSERT_THAT(temp, IsOk());
  EXPECT_EQ(temp->path(), dir / "t.2.part");
  ASSERT_THAT(temp->write("new"), IsOk());
  ASSERT_THAT(temp->place(dir / "t"), IsOk());
  EXPECT_EQ(*read_file(dir / "t"), "new");
  EXPECT_EQ(*read_file(dir / "t.0.part"), "someone's");
  EXPECT_EQ(*read_file(dir / "outside"), "not ours");

  // Every name taken: the attempts end with the system's "exists".
  EXPECT_THAT(SiblingTempFile::create_named([&]() -> Result<fs::path> { return dir / "t.0.part"; }, 0666),
              ErrorIs(Code::kInternal, "File exists"));
  // A name source that fails ends them with its error.
  EXPECT_THAT(SiblingTempFile::create_named(
                  []() -> Result<fs::path> { return fail(Code::kUnavailable, "no randomness"); }, 0666),
              ErrorIs(Code::kUnavailable, "no randomness"));
}

// A temporary sibling named after a long target would be too long itself;
// the longest names the folder takes are written all the same.
TEST(AtomicFileTest, TheLongestLegalNamesAreWrittenToo) {
  test_support::TempDir dir;
  const std::size_t longest = max_name_length(dir.path());
  std::vector<std::string> names;
  for (const std::size_t size : {longest - 21, longest - 20, longest}) {
    SCOPED_TRACE(size);
    names.push_back(std::string(size - 5, 'n') + ".json");
    ASSERT_THAT(write_file_atomic(dir / names.back(), "whole"), IsOk());
    ASSERT_THAT(write_json_atomic(dir / names.back(), Json{{"ok", true}}), IsOk());
    EXPECT_EQ(*read_file(dir / names.back()), R"({"ok":true})");
  }
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir.path())) found.push_back(e.path().filename().string());
  std::sort(found.begin(), found.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(found, names) << "no temporary sibling left";

  // For a program that picks the format from the name, the extension stays.
  const auto clip = SiblingTempFile::create_keeping_extension(dir / "clip.mov", 0666);
  ASSERT_THAT(clip, IsOk());
  const std::string name = clip->path().filename().string();
  EXPECT_EQ(clip->path().parent_path(), dir.path());
  EXPECT_TRUE(name.starts_with(".clip.") && name.ends_with(".mov") && name.size() == 26) << name;
  const auto long_clip =
      SiblingTempFile::create_keeping_extension(dir / (std::string(longest - 4, 'c') + ".mov"), 0666);
  ASSERT_THAT(long_clip, IsOk());
  EXPECT_EQ(long_clip->path().filename().string().size(), 21u);
}

TEST(PrivateTempDirTest, APrivateFolderThatGoesAsItsOwnerAsks) {
  test_support::TempDir dir;
  auto count = [&] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++n;
    return n;
  };
  fs::path kept;
  {
    auto all = PrivateTempDir::create(dir.path(), "job_");
    ASSERT_THAT(all, IsOk());
    EXPECT_EQ(all->path().parent_path(), dir.path());
    EXPECT_TRUE(all->path().filename().string().starts_with("job_"));
    EXPECT_EQ(fs::status(all->path()).permissions() & fs::perms::all, fs::perms::owner_all);
    ASSERT_TRUE(write_file_atomic(all->path() / "sub" / "audio.wav", "x", {.create_parents = true}));
    PrivateTempDir moved(std::move(*all));  // one owner: the move does not remove it

    auto if_empty = PrivateTempDir::create(dir.path(), "job_", PrivateTempDir::Cleanup::kRemoveIfEmpty);
    ASSERT_THAT(if_empty, IsOk());
    ASSERT_TRUE(write_file_atomic(if_empty->path() / "audio.wav", "left for a look"));
    if_empty->remove_if_empty();
    EXPECT_TRUE(fs::exists(if_empty->path()));

    auto empty = PrivateTempDir::create(dir.path(), "job_", PrivateTempDir::Cleanup::kRemoveIfEmpty);
    ASSERT_THAT(empty, IsOk());

    auto released = PrivateTempDir::create(dir.path(), "downloads_");
    ASSERT_THAT(released, IsOk());
    ASSERT_TRUE(write_file_atomic(released->path() / "FFmpeg", "x"));
    kept = released->release();
    EXPECT_EQ(count(), 4);
  }
  // Left: the folder still holding a file, and the one given up.
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(*read_file(kept / "FFmpeg"), "x");

  EXPECT_THAT(PrivateTempDir::create(dir / "missing", "job_", PrivateTempDir::Cleanup::kRemoveAll,
                                     ErrnoText::kDescriptionAndNumber),
              ErrorIs(Code::kNotFound, "No such file or directory (os error 2)"));
}

TEST(SystemErrorTest, OneMappingOfErrorNumbers) {
  struct Case {
    int err;
    Code code;
  };
  for (const Case& c : {Case{ENOENT, Code::kNotFound}, Case{EACCES, Code::kPermissionDenied},
                        Case{EPERM, Code::kPermissionDenied}, Case{ENOSPC, Code::kInternal}}) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(error_from_errno(c.err).code, c.code);
  }
  EXPECT_EQ(error_from_errno(ENOENT).message, "No such file or directory");
  EXPECT_EQ(error_from_errno(ENOENT, ErrnoText::kDescriptionAndNumber).message,
            "No such file or directory (os error 2)");

  // A descriptor closed twice reports the second close as the system saw it.
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  UniqueFd alias(pipe->read.get());
  EXPECT_TRUE(pipe->read.close());
  EXPECT_THAT(alias.close(), ErrorIs(Code::kInternal, "Bad file descriptor"));
  EXPECT_FALSE(alias.valid());
}

TEST(ChildProcessTest, CapturesExitCodesSignalsAndBothStreams) {
  auto ok = run_and_capture(spec_of({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->out, "out");
  EXPECT_EQ(ok->err, "err");
  EXPECT_EQ(ok->status.code_or_minus_one(), 3);

  auto killed = run_and_capture(spec_of({"/bin/sh", "-c", "kill -9 $$"}));
  ASSERT_TRUE(killed);
  EXPECT_TRUE(killed->status.signaled);
  EXPECT_EQ(killed->status.code_or_minus_one(), -1);

  EXPECT_THAT(run_and_capture(spec_of({"tolvo-no-such-program"})), ErrorIs(Code::kNotFound));

  // An argument is one argument, whatever it holds.
  auto literal = run_and_capture(spec_of({"/bin/echo", "$(id) ; rm -rf /"}));
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->out, "$(id) ; rm -rf /\n");
}

TEST(ChildProcessTest, TimeOutAndCancellationKillTheChild) {
  auto slow = run_and_capture(spec_of({"sleep", "30"}), {.timeout = 200ms});
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_TRUE(slow->status.signaled);

  CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  auto cancelled = run_and_capture(spec_of({"sleep", "30"}), {.timeout = std::nullopt, .cancel = &token});
  canceller.join();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->cancelled);
  EXPECT_TRUE(cancelled->status.signaled);
}

TEST(ChildProcessTest, LimitsHoldAfterTheOutputsCloseOrWithoutPipes) {
  // Closes both outputs, then lives on: the limits still apply.
  auto quiet = run_and_capture(spec_of({"/bin/sh", "-c", "exec >&- 2>&-; sleep 30"}), {.timeout = 300ms});
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->timed_out);
  EXPECT_TRUE(quiet->status.signaled);

  // Nothing piped at all; an already cancelled token kills it at once.
  ProcessSpec silent = spec_of({"sleep", "30"});
  silent.out = StdStream::kNull;
  silent.err = StdStream::kNull;
  CancelToken token;
  token.cancel();
  auto child = ChildProcess::start(silent);
  ASSERT_TRUE(child);
  auto run = capture_output(*child, {.cancel = &token});
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->cancelled);
  EXPECT_TRUE(run->status.signaled);

  // Without limits a child with no pipes is simply waited for.
  ProcessSpec plain = spec_of({"/bin/sh", "-c", "exit 4"});
  plain.out = StdStream::kNull;
  plain.err = StdStream::kNull;
  auto ended = run_and_capture(plain);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status.code_or_minus_one(), 4);
}

TEST(ChildProcessTest, ReleasedPipeEndsBelongToTheCaller) {
  auto child = ChildProcess::start(spec_of({"/bin/sh", "-c", "printf out; printf err >&2"}));
  ASSERT_TRUE(child);
  const int out = child->release_stdout();
  const int err = child->release_stderr();
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);
  EXPECT_EQ(child->stdout_fd(), -1);
  EXPECT_EQ(child->release_stdout(), -1);
  char buf[8] = {};
  EXPECT_EQ(read(out, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "out");
  EXPECT_EQ(read(err, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "err");
  close(out);
  close(err);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace tolvo::common
