// Where the jobs find their tools, and running a short tool command with
// cooperative cancellation, on real programs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "helper/src/media/tool_binaries.h"
#include "tests/support/media/media_test_support.h"

namespace tolvo::helper::media {
namespace {

using namespace std::chrono_literals;
using test::media::ScopedEnv;
using test::media::TempDir;
using test::media::write_text;
namespace fs = std::filesystem;

// Covers how a tool name becomes a command and how a command is run. The resolution tests point
// HOME and PATH at temporary folders and add entries step by step, which shows the order: explicit
// path, managed folder, search path, then the bare name. The others start programs through
// run_output_with_cancel and check the output, exit status or error. A CancelToken can end such a
// run early; nullptr means that it cannot be cancelled.
constexpr fs::perms kExecutable = fs::perms::owner_all;

class ToolResolution : public testing::Test {
 protected:
  // The folders must stay declared before the two ScopedEnv members: members are built in
  // declaration order, and those initialisers read the folders' paths.
  TempDir home_;
  TempDir path_dir_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  // With this folder as the whole search path, tools installed on the machine cannot change a
  // result.
  ScopedEnv path_env_{"PATH", path_dir_.path().string()};
  // Only the expected path; a test that wants the folder has to create it.
  fs::path managed() const { return home_.path() / "Library/Application Support/fm_tolvo_plugin/tools/bin"; }
};

TEST_F(ToolResolution, AnExplicitPathWinsTrimmedAndUnchecked) {
  EXPECT_EQ(resolve_tool_binary("  /opt/none/ffmpeg \n", "FFmpeg"), "/opt/none/ffmpeg");
  write_text(path_dir_.path() / "FFmpeg", "#!/bin/true\n", kExecutable);
  // Blanks only count as no explicit path.
  EXPECT_EQ(resolve_tool_binary(" \t ", "FFmpeg"), "FFmpeg");
  EXPECT_EQ(resolve_tool_binary(std::nullopt, "FFmpeg"), "FFmpeg");
}

TEST_F(ToolResolution, TheManagedFolderComesFirstAndAnyEntryCounts) {
  EXPECT_EQ(managed_tools_bin_path(), managed());
  // This would be found as "ffprobe" on the search path, so the result below shows that the
  // managed folder is asked first.
  write_text(path_dir_.path() / "ffprobe", "#!/bin/true\n", kExecutable);
  // Also creates the managed folder itself, which the next write needs.
  fs::create_directories(managed() / "FFmpeg");  // a folder counts too
  write_text(managed() / "FFprobe", "not even executable");
  EXPECT_EQ(resolve_tool_binary(std::nullopt, "FFmpeg"), (managed() / "FFmpeg").string());
  EXPECT_EQ(resolve_tool_binary(std::nullopt, "FFprobe"), (managed() / "FFprobe").string());
}

TEST_F(ToolResolution, OnACaseSensitiveSystemTheSearchPathAlsoTriesLowerCase) {
  // Finding nothing is no error here: the name comes back unchanged, and a missing tool shows only
  // when it is launched.
  EXPECT_EQ(resolve_tool_binary(std::nullopt, "FFprobe"), "FFprobe");  // nothing anywhere
  write_text(path_dir_.path() / "ffprobe", "#!/bin/true\n", kExecutable);
  EXPECT_EQ(resolve_tool_binary(std::nullopt, "FFprobe"), "ffprobe");
  // Added after the lower-case file was found, to show that the exact spelling wins once both
  // exist. A hit on the search path returns the bare name, not a full path.
  write_text(path_dir_.path() / "FFprobe", "#!/bin/true\n", kExecutable);
  EXPECT_EQ(resolve_tool_binary(std::nullopt, "FFprobe"), "FFprobe");
}

TEST_F(ToolResolution, WithoutHomeTheManagedFolderLiesInTheTemporaryFolder) {
  TempDir tmp;
  // Hides the fixture's HOME for this test only; as a local it ends before the fixture does.
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  EXPECT_EQ(managed_tools_bin_path(), tmp.path() / "fm_tolvo_plugin/tools/bin");
  fs::create_directories(tmp.path() / "fm_tolvo_plugin/tools/bin");
  write_text(tmp.path() / "fm_tolvo_plugin/tools/bin/FFmpeg", "x");
  EXPECT_EQ(resolve_tool_binary(std::nullopt, "FFmpeg"), (tmp.path() / "fm_tolvo_plugin/tools/bin/FFmpeg").string());
}

TEST(RunOutputWithCancel, CollectsBothStreamsAndTheExitStatus) {
  test::media::detach_stdin();
  auto probe = run_output_with_cancel({"ffprobe", "-hide_banner", "-i", "/nonexistent/clip.mov"}, nullptr);
  ASSERT_TRUE(probe) << probe.error().message;
  // A non-zero exit is still a completed run: the result holds a value, and the caller has to look
  // at the status.
  EXPECT_EQ(probe->status.code_or_minus_one(), 1);
  EXPECT_NE(probe->err.find("No such file or directory"), std::string::npos) << probe->err;

  // More output than a pipe holds must not stall the child.
  common::CancelToken token;
  // This token is never cancelled, so the case also shows that watching one cuts off no output.
  auto big = run_output_with_cancel({"head", "-c", "3000000", "/dev/zero"}, &token);
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_TRUE(big->status.success());
  EXPECT_EQ(big->out.size(), 3000000u);
}

TEST(RunOutputWithCancel, ReportsAProgramThatCannotStart) {
  auto run = run_output_with_cancel({"/nonexistent/tool", "--version"}, nullptr);
  ASSERT_FALSE(run);
  // A program that never started has no exit status, so this is an error, unlike the failing
  // ffprobe run above.
  EXPECT_EQ(run.error().message, "spawn failed: No such file or directory");
}

TEST(RunOutputWithCancel, CancellationKillsAndReapsTheChild) {
  // The thread cancels its own copy while the run watches this one, so copies must share one
  // state.
  common::CancelToken token;
  // Cancels once the child runs, then waits for it to be gone; a child that
  // outlives the guard is killed, so a broken cancellation fails, never hangs.
  std::thread canceller([token, spared = test::media::child_pids()]() mutable {
    test::media::ChildReaper reaper(spared);
    // Waits for one child more than before, so that the cancellation meets a running program and
    // not one still to be started.
    ASSERT_TRUE(test::media::wait_until([&] { return test::media::child_pids().size() > spared.size(); }));
    token.cancel();
    EXPECT_TRUE(test::media::wait_until([&] { return test::media::child_pids().size() == spared.size(); }));
  });
  auto run = run_output_with_cancel({"sleep", "3600"}, &token);
  // Joined before the first ASSERT, which may return early: destroying a thread that is still
  // joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "cancelled");
  EXPECT_EQ(run.error().code, common::Code::kCancelled);
  // Stricter than the thread's check: no child at all may be left, so none may exist before this
  // test either.
  EXPECT_TRUE(test::media::child_pids().empty());
}

TEST(RunOutputWithCancel, ACancelledTokenWinsOverAChildThatHasEnded) {
  common::CancelToken token;
  token.cancel();
  // The program succeeds at once by itself, yet its result must not replace the cancellation.
  auto run = run_output_with_cancel({"true"}, &token);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "cancelled");
}

}  // namespace
}  // namespace tolvo::helper::media
