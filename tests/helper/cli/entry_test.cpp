// The command line: the built helper run as a child process for the utility
// options and failure lines, and the entry in-process for what it hands to
// the window application.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "helper/src/cli/entry.h"
#include "tests/support/temp_dir.h"
#include "tests/support/waiting.h"

namespace tolvo::helper::cli {
namespace {

using records::LaunchOptions;
using records::VideoMetadataArgs;
namespace fs = std::filesystem;

// A private HOME with the argument files of one test.
struct TempHome {
  // dir is bound to what tmp.path() returns, and members are initialised in declaration order, so
  // tmp has to stay declared ahead of dir.
  test_support::TempDir tmp;
  const fs::path& dir = tmp.path();
  fs::path write(const std::string& name, const std::string& text) const { return *tmp.write(name, text); }
};

// What one child run left behind. A run that could not be completed carries the reason in err and
// -100 in code.
struct HelperRun {
  std::string out, err;
  int code;
};

// Runs the built helper to its end and collects both output streams. The environment is set to a
// fixed PATH and the test's own HOME, so the outcome does not depend on the folders of whoever
// runs the tests. A non-empty dialog_script is the path of a file holding the scripted answer to
// the file dialog.
HelperRun run_helper(const TempHome& home, std::vector<std::string> args, const std::string& dialog_script = "") {
  common::ProcessSpec spec;
  spec.argv = {TOLVO_HELPER_EXE};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = std::vector<std::string>{"HOME=" + home.dir.string(), "PATH=/usr/bin:/bin"};
  if (!dialog_script.empty()) spec.env->push_back("TOLVO_DIALOG_SCRIPT=" + dialog_script);
  auto r = common::run_and_capture(spec, {.timeout = test_support::kWaitGuard});
  // -100 differs from the 0 and 1 the table expects and from the -1 of code_or_minus_one, so a
  // helper that never ran cannot pass for one that exited.
  if (!r) return {"", r.error().message, -100};
  return {r->out, r->err, r->status.code_or_minus_one()};
}

// An upload record with enough fields to be accepted: the in-process tests below expect s3_upload
// to be filled from it.
const char* kUpload =
    R"({"url":"https://b.localhost/k","headers":{},"body_path":"/tmp/f","filename":"f","file_size":1,"result_path":"r"})";

// The rows share one HOME and run from top to bottom. "uninstall nothing" expects not_installed,
// which holds because no row before it installs a workflow successfully.
TEST(EntryBinaryTest, UtilityOptionsAndFailureLines) {
  TempHome home;
  const auto upload = home.write("upload.json", kUpload);
  const auto bad_transcribe = home.write("transcribe.json", "{}");
  // The byte E9 opens a three-byte sequence in UTF-8, but a quote follows it, so the text is
  // refused as badly encoded before it can be judged as JSON.
  const auto not_utf8 = home.write("latin1.json", "{\"job_id\":\"\xE9\"}");
  const auto pick = home.write("pick.txt", "pick /tmp/some file.mov\n");
  const auto cancel = home.write("cancel.txt", "pick-cancel\n");
  const std::string missing = (home.dir / "missing.json").string();

  // Two kinds of failure are told apart here. Workflow errors are printed to standard output with
  // exit code 0, so a caller has to read the text, while an unusable speech job file is reported
  // on standard error with exit code 1. A cancelled dialog and a hand-off without a path print
  // nothing and still exit with 0.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string dialog;
    std::string out, err;
    int code;
  } cases[] = {
      {"version wins over jobs", {"--s3-upload", upload.string(), "--print-version"}, "", "0.3.15\n", "", 0},
      {"picked file", {"--pick-file"}, pick.string(), "/tmp/some file.mov\n", "", 0},
      {"pick cancelled", {"--pick-file"}, cancel.string(), "", "", 0},
      {"install without name",
       {"--install-workflow"},
       "",
       "error: --install-workflow requires a workflow name\n",
       "",
       0},
      {"install with empty name",
       {"--install-workflow", ""},
       "",
       "error: --install-workflow requires a workflow name\n",
       "",
       0},
      {"uninstall without name",
       {"--uninstall-workflow"},
       "",
       "error: --uninstall-workflow requires a workflow name\n",
       "",
       0},
      {"unknown workflow",
       {"--label", "x", "--install-workflow", "other"},
       "",
       "error: unknown workflow other\n",
       "",
       0},
      {"uninstall unknown", {"--uninstall-workflow", "other"}, "", "error: unknown workflow other\n", "", 0},
      {"uninstall nothing", {"--uninstall-workflow", "send_to_fm"}, "", "not_installed\n", "", 0},
      {"send-to-fm without path", {"--send-to-fm"}, "", "", "", 0},
      {"speech file missing stops everything",
       {"--s3-upload", upload.string(), "--install-whisper-model", missing},
       "",
       "",
       "install-whisper-model: read args: No such file or directory (os error 2)\n",
       1},
      {"speech file unparsable",
       {"--whisper-transcribe", bad_transcribe.string()},
       "",
       "",
       "whisper-transcribe: parse args: missing field `job_id` at line 1 column 2\n",
       1},
      {"speech file not UTF-8",
       {"--install-whisper-tools", not_utf8.string()},
       "",
       "",
       "install-whisper: read args: stream did not contain valid UTF-8\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HelperRun r = run_helper(home, c.args, c.dialog);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.code);
  }
  // The Services folder is made before the name is judged.
  EXPECT_TRUE(fs::is_directory(home.dir / "Library" / "Services"));
  // The hand-off without a path must end before it writes an inbox for the database to pick up.
  EXPECT_FALSE(fs::exists(home.dir / "Library" / "Application Support" / "Tolvo" / "finder-inbox.json"));
}

// Each call is a process of its own, so "already_installed" can come only from comparing with what
// the earlier calls left under HOME, not from anything kept in memory.
TEST(EntryBinaryTest, WorkflowInstallRoundTrip) {
  TempHome home;
  EXPECT_EQ(run_helper(home, {"--install-workflow", "send_to_fm"}).out, "installed\n");
  EXPECT_EQ(run_helper(home, {"--install-workflow", "send_to_fm"}).out, "already_installed\n");
  // The new label makes the wanted bundle differ from the installed one, so it is written again
  // instead of being reported as present.
  EXPECT_EQ(run_helper(home, {"--install-workflow", "send_to_fm", "--label", "Send to FileMaker"}).out,
            "installed\n");
  // The same label, now ahead of the install option: the answer shows that it was found there too.
  // Had it been missed, the bundle would differ and the output would be "installed".
  EXPECT_EQ(run_helper(home, {"--label", "Send to FileMaker", "--install-workflow", "send_to_fm"}).out,
            "already_installed\n");
  EXPECT_EQ(run_helper(home, {"--uninstall-workflow", "send_to_fm"}).out, "uninstalled\n");
  EXPECT_FALSE(fs::exists(home.dir / "Library" / "Services" / "SendToFileMaker.workflow"));
}

// ---- in-process: what reaches the window application ------------------------

struct Captured {
  // launch and metadata stay empty unless the matching service is called, so a test can tell which
  // of the two paths run_entry took.
  std::optional<LaunchOptions> launch;
  std::optional<VideoMetadataArgs> metadata;
  std::string out, err;
  int code = -1;
};

// Runs the entry with both services replaced by recorders. They hold c by reference, so they may
// be called only while run_entry is running, before c is returned.
Captured run_in_process(std::vector<std::string> args) {
  Captured c;
  EntryServices s;
  s.run_video_metadata_mode = [&](VideoMetadataArgs a) { c.metadata = std::move(a); };
  s.run_window_app = [&](LaunchOptions o) {
    c.launch = std::move(o);
    return 0;
  };
  // The entry expects the program name in front, as in argv, so the tests can pass just the
  // options.
  args.insert(args.begin(), "tolvo-helper");
  std::ostringstream out, err;
  c.code = run_entry(args, s, out, err);
  c.out = out.str();
  c.err = err.str();
  return c;
}

TEST(EntryTest, JobOptionsReachTheWindowRun) {
  TempHome home;
  const std::string upload = home.write("upload.json", kUpload).string();
  const std::string copy = home.write("copy.json", R"({"ops":[],"total_expected_bytes":0,"result_path":"r"})").string();
  const std::string download =
      home.write("download.json",
                 R"({"url":"u","headers":{},"destination_path":"d","filename":"f","expected_size":0,"result_path":"r"})")
          .string();
  const std::string meta = home.write("meta.json", R"({"input_path":"i","result_path":"r"})").string();
  const std::string broken = home.write("broken.json", "{").string();

  {
    SCOPED_TRACE("no options: preferences");
    auto c = run_in_process({});
    ASSERT_TRUE(c.launch);
    // With no job and no diagnosis target the window application is still started, which is how
    // the preferences come up.
    EXPECT_FALSE(c.launch->s3_upload || c.launch->diag_target);
  }
  {
    SCOPED_TRACE("value taken literally even when it looks like an option");
    // The token --s3-download counts twice. As the value of --s3-upload it is a path with no
    // record behind it, so s3_upload stays empty; as an option of its own it takes the next
    // argument, so s3_download is filled.
    auto c = run_in_process({"--s3-upload", "--s3-download", download});
    ASSERT_TRUE(c.launch);
    EXPECT_FALSE(c.launch->s3_upload);
    EXPECT_TRUE(c.launch->s3_download);
  }
  {
    SCOPED_TRACE("both records read, in any order");
    auto c = run_in_process({"--s3-copy", copy, "--s3-upload", upload});
    ASSERT_TRUE(c.launch);
    EXPECT_TRUE(c.launch->s3_copy);
    EXPECT_TRUE(c.launch->s3_upload);
  }
  {
    SCOPED_TRACE("broken metadata file is skipped silently");
    // Unlike a bad speech job file, which stops the helper with exit code 1, a bad metadata file
    // lets the remaining options go ahead.
    auto c = run_in_process({"--video-metadata", broken, "--s3-upload", upload});
    EXPECT_FALSE(c.metadata);
    ASSERT_TRUE(c.launch);
    EXPECT_TRUE(c.launch->s3_upload);
    EXPECT_EQ(c.out + c.err, "");
  }
  {
    SCOPED_TRACE("metadata job runs alone");
    // The metadata job takes precedence although the upload stands first: the window run is not
    // called, so the 0 in code comes from run_entry itself.
    auto c = run_in_process({"--s3-upload", upload, "--video-metadata", meta});
    ASSERT_TRUE(c.metadata);
    EXPECT_EQ(c.metadata->input_path, "i");
    EXPECT_FALSE(c.launch);
    EXPECT_EQ(c.code, 0);
  }
  {
    SCOPED_TRACE("names match whole and case-sensitively; a trailing option has no value");
    // None of the three counts: the first is a single token with the path attached, the second
    // differs in case, and the third is last and has nothing after it.
    auto c = run_in_process({"--s3-upload=" + upload, "--S3-UPLOAD", upload, "--s3-copy"});
    ASSERT_TRUE(c.launch);
    EXPECT_FALSE(c.launch->s3_upload || c.launch->s3_copy);
  }
  {
    SCOPED_TRACE("plain values kept unchanged");
    // The blanks around the address must arrive as given, since the entry passes the value on
    // without trimming it.
    auto c = run_in_process({"--wan-ip", " 203.0.113.7 ", "--connection-diag", "example.org"});
    ASSERT_TRUE(c.launch);
    EXPECT_EQ(c.launch->diag_target, "example.org");
    EXPECT_EQ(c.launch->wan_ip, " 203.0.113.7 ");
  }
}

// Every job option fills its own member and no other.
TEST(EntryTest, EachJobOptionFillsItsOwnRecord) {
  TempHome home;
  // Clone and copy take identical text, so nothing in the file could reveal a mix-up; the member
  // that gets filled is the sole evidence.
  const std::string clone_or_copy = R"({"ops":[],"total_expected_bytes":0,"result_path":"r"})";
  const struct {
    const char* option;
    std::string file;
    const char* member;
  } cases[] = {
      {"--install-whisper-tools",
       R"({"job_id":"j","whisper_cli_url":"u","sha256_whisper_cli":"h","bin_dir":"b","result_path":"r"})",
       "whisper_tools"},
      {"--install-whisper-model",
       R"({"job_id":"j","name":"n","url":"u","sha256":"h","bytes":1,"dest_path":"d","result_path":"r"})",
       "whisper_model"},
      {"--whisper-transcribe",
       R"({"job_id":"j","input":{"kind":"path","value":"v"},"model_path":"m","whisper_cli_path":"w",)"
       R"("ffmpeg_path":"f","outputs":[],"status_path":"s","args_path":"a"})",
       "whisper_transcribe"},
      {"--install-ffmpeg-tools", R"({"mode":"m","result_path":"r"})", "ffmpeg_tools"},
      {"--transcode",
       R"({"job_id":"j","input_path":"i","output_path":"o","ffmpeg_args":[],"tape_name":"t",)"
       R"("master_clip_name":"m","status_path":"s","result_path":"r"})",
       "transcode"},
      {"--transcode-advanced", R"({"job_id":"j","inputs":[],"outputs":[],"status_path":"s","result_path":"r"})",
       "transcode_advanced"},
      {"--s3-upload", kUpload, "s3_upload"},
      {"--s3-download",
       R"({"url":"u","headers":{},"destination_path":"d","filename":"f","expected_size":0,"result_path":"r"})",
       "s3_download"},
      {"--s3-clone", clone_or_copy, "s3_clone"},
      {"--s3-copy", clone_or_copy, "s3_copy"},
  };
  // Lists the members that hold a value. diag_target and wan_ip are included although no row sets
  // them, so a job option that spilled into them would show up as an extra name.
  auto filled = [](const LaunchOptions& o) {
    std::vector<std::string> names;
    const std::pair<const char*, bool> members[] = {
        {"whisper_tools", o.whisper_tools.has_value()},
        {"whisper_model", o.whisper_model.has_value()},
        {"whisper_transcribe", o.whisper_transcribe.has_value()},
        {"ffmpeg_tools", o.ffmpeg_tools.has_value()},
        {"transcode", o.transcode.has_value()},
        {"transcode_advanced", o.transcode_advanced.has_value()},
        {"s3_upload", o.s3_upload.has_value()},
        {"s3_download", o.s3_download.has_value()},
        {"s3_clone", o.s3_clone.has_value()},
        {"s3_copy", o.s3_copy.has_value()},
        {"diag_target", o.diag_target.has_value()},
        {"wan_ip", o.wan_ip.has_value()},
    };
    for (const auto& [name, present] : members) {
      if (present) names.push_back(name);
    }
    return names;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // Adding 2 skips the leading dashes: "--s3-copy" gives s3-copy.json. The options differ, so no
    // row overwrites another's file.
    const std::string file = home.write(std::string(c.option + 2) + ".json", c.file).string();
    auto run = run_in_process({c.option, file});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out + run.err, "");
    ASSERT_TRUE(run.launch);
    // Comparing the whole list catches a missing record, a wrong one and an extra one alike: a
    // copy job read as a clone would give s3_clone where s3_copy is wanted.
    EXPECT_EQ(filled(*run.launch), std::vector<std::string>{c.member});
  }
}

}  // namespace
}  // namespace tolvo::helper::cli
