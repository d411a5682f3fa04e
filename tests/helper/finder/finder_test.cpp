// Finder hand-off and Services workflow against real temporary folders, with
// a stand-in opener on PATH and the installed property lists read back by an
// independent reader (Python's plistlib).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/child_process.h"
#include "common/json.h"
#include "helper/src/finder/send_to_fm.h"
#include "helper/src/finder/workflows.h"
#include "tests/support/temp_dir.h"

namespace tolvo::helper::finder {
namespace {
namespace fs = std::filesystem;


// The unnamed stream closes at the end of its statement, so the text is on disk before the mode is
// set. Setting the mode explicitly makes it exact whatever the umask, which the scripts written
// with 0755 rely on to be runnable.
void write(const fs::path& p, const std::string& text, unsigned mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, static_cast<fs::perms>(mode));
}

// Turns a failed read into a marker text, so that "this file was never made" can be checked with a
// plain comparison.
std::string slurp(const fs::path& p) {
  auto t = common::read_file(p);
  return t ? *t : "<missing>";
}

// A temporary HOME and a stand-in opener first on PATH that logs its argument.
class HandOffTest : public ::testing::Test {
 protected:
  // Redirects the process's HOME and PATH for one test. The Tolvo folder is left unmade on
  // purpose, since tests check whether the hand-off creates it.
  void SetUp() override {
    root_ = tmp_.path();
    home_ = root_ / "home";
    fs::create_directories(home_);
    // The script appends one line per call, so the log shows how often the opener ran as well as
    // with what.
    write(root_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (root_ / "opened.log").string() + "\"\n",
          0755);
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("HOME", home_.c_str(), 1);
    setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  // Without this the next SetUp would take over the changed PATH and put its own bin folder in
  // front of this one.
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
  fs::path tolvo_dir() const { return home_ / "Library" / "Application Support" / "Tolvo"; }
  std::string opened() const { return slurp(root_ / "opened.log"); }

  test_support::TempDir tmp_;
  fs::path root_, home_;
  std::string old_path_;
};

// Encoding goes byte by byte with upper-case hex, so é, two bytes in UTF-8, becomes two triplets.
// The slash is encoded as well, which keeps a file name that contains one from splitting the URL's
// path.
TEST(FmpEncodeTest, EncodesEverythingButUnreserved) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"\xC3\xA9", "%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"x?script=y&z=$+:", "x%3Fscript%3Dy%26z%3D%24%2B%3A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(send_to_fm::fmp_encode(c.in), c.out) << c.in;
}

// The dates cover the epoch, the leap day of 2000 (a century year that has one, being divisible by
// 400), and the step from the last second of 9999 into a five-digit year.
TEST(FmpEncodeTest, TimesAndNames) {
  EXPECT_EQ(send_to_fm::rfc3339_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(send_to_fm::rfc3339_utc(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(send_to_fm::rfc3339_utc(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(send_to_fm::rfc3339_utc(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(send_to_fm::rfc3339_utc(253402300800), "10000-01-01T00:00:00Z");

  // Trailing slashes and a final "." are dropped before the last part is taken, so "/a/b/." gives
  // "b". A path ending in ".." has no name of its own and gives an empty string.
  const struct {
    const char* path;
    const char* name;
  } names[] = {{"/a/b/clip.mov", "clip.mov"}, {"/a/folder/", "folder"}, {"/", ""}, {"a/..", ""},
               {"rel/x", "x"},               {"/a/b/.", "b"},           {".", ""}};
  for (const auto& n : names) EXPECT_EQ(send_to_fm::last_name(n.path), n.name) << n.path;
}

TEST_F(HandOffTest, WritesInboxAndOpensTheCallbackUrl) {
  const fs::path item = root_ / "My Clip é.mov";
  write(item, "12345");
  // The second entry is the modification time, the one reported as Mtime. It has to be set after
  // the file is written, because writing would move it to the present.
  timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, item.c_str(), times, 0), 0);
  // The blanks around the script name must be gone from the URL, the slash in the file name must
  // arrive as %2F, and the unknown member x must do no harm.
  write(tolvo_dir() / "finder-callback.json", R"({"script":"  Import From Finder ","file":"Tolvo DB/1","x":1})");

  send_to_fm::run(item.string());

  // Compared as text, which also fixes the key order and the compact layout. Size is 5 for the
  // five bytes written above, and é stays as it is rather than becoming an escape.
  EXPECT_EQ(slurp(tolvo_dir() / "finder-inbox.json"),
            R"({"Mtime":"2023-11-14T22:13:20Z","Name":"My Clip é.mov","Path":")" + item.string() +
                R"(","Size":5})");
  EXPECT_EQ(opened(), "fmp://$/Tolvo%20DB%2F1?script=Import%20From%20Finder\n");

  // A second hand-off of the same item opens the URL again: there is no check for repeats, and the
  // callback file is still there to be read.
  send_to_fm::run(item.string());
  EXPECT_EQ(opened(), "fmp://$/Tolvo%20DB%2F1?script=Import%20From%20Finder\n"
                      "fmp://$/Tolvo%20DB%2F1?script=Import%20From%20Finder\n");
}

TEST_F(HandOffTest, SilentEndings) {
  // Missing item: nothing written.
  send_to_fm::run((root_ / "missing").string());
  // Not even the folder may appear, so the item has to be examined before anything is created.
  EXPECT_FALSE(fs::exists(tolvo_dir()));

  // A folder, given relative with a trailing slash, and a time before 1970.
  const fs::path folder = root_ / "Shots";
  fs::create_directories(folder);
  // 100 seconds before 1970; the inbox is expected to show the epoch itself in place of a negative
  // time.
  timespec old[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), old, 0), 0);
  // The working directory belongs to the whole process, so it is changed just for this call and
  // put back before the checks.
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  send_to_fm::run("Shots/");
  fs::current_path(cwd);
  auto inbox = common::parse_json(slurp(tolvo_dir() / "finder-inbox.json"));
  ASSERT_TRUE(inbox);
  // Path keeps the text as it was given, relative and with its slash, while Name has the slash
  // removed.
  EXPECT_EQ((*inbox)["Path"], "Shots/");
  EXPECT_EQ((*inbox)["Name"], "Shots");
  EXPECT_EQ((*inbox)["Mtime"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(opened(), "<missing>");  // no callback file

  // Callback files that must not open anything.
  for (const char* cb : {R"({"script":"","file":"F"})", R"({"script":"S"})", R"({"script":"S","file":7})",
                         R"(["S","F"])", "not json"}) {
    // In turn: an empty script, no file, a number as the file, an array in place of an object, and
    // text that is not JSON. The opener's log must still not exist after any of them.
    write(tolvo_dir() / "finder-callback.json", cb);
    send_to_fm::run(folder.string());
    EXPECT_EQ(opened(), "<missing>") << cb;
  }

  // No HOME: nothing at all.
  unsetenv("HOME");
  EXPECT_FALSE(send_to_fm::inbox_path());
  setenv("HOME", home_.c_str(), 1);
}

// Eight threads make 20 hand-offs each to the same inbox. The paths differ in length by up to 140
// characters, so a short document written over a long one, or two mixed together, would fail to
// parse.
TEST_F(HandOffTest, ConcurrentHandOffsNeverInterleave) {
  std::vector<fs::path> items;
  for (int i = 0; i < 8; ++i) {
    items.push_back(root_ / ("item-" + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 20, 'x')));
    write(items.back(), std::string(static_cast<std::size_t>(i), 'y'));
  }
  std::vector<std::thread> threads;
  for (const auto& item : items) {
    threads.emplace_back([item] {
      for (int k = 0; k < 20; ++k) send_to_fm::run(item.string());
    });
  }
  for (auto& t : threads) t.join();
  auto inbox = common::parse_json(slurp(tolvo_dir() / "finder-inbox.json"));
  ASSERT_TRUE(inbox) << "inbox is not one whole document";
  std::set<std::string> paths;
  for (const auto& i : items) paths.insert(i.string());
  // Which thread writes last is not fixed, so any of the eight paths is accepted.
  EXPECT_TRUE(paths.count((*inbox)["Path"].get<std::string>()));
  // No callback file is set up in this test, so the inbox is the one entry allowed; a leftover
  // temporary file would be caught here.
  for (const auto& e : fs::directory_iterator(tolvo_dir())) {
    EXPECT_EQ(e.path().filename(), "finder-inbox.json") << "left behind: " << e.path();
  }
}

// ---- Services workflow ------------------------------------------------------

std::string plist_value(const fs::path& plist, const std::string& python_expr) {
  common::ProcessSpec spec;
  spec.argv = {"python3", "-c",
               "import plistlib,sys\nd=plistlib.load(open(sys.argv[1],'rb'))\nsys.stdout.write(" + python_expr + ")",
               plist.string()};
  auto r = common::run_and_capture(spec);
  if (!r || !r->status.success()) return "<plistlib failed: " + (r ? r->err : r.error().message) + ">";
  return r->out;
}

class WorkflowTest : public ::testing::Test {
 protected:
  // Works on a copy of the real templates, so tests can add and delete template files without
  // touching the source tree.
  void SetUp() override {
    root_ = tmp_.path();
    templates_ = root_ / "Resources" / "Workflows";
    const fs::path src = fs::path(TOLVO_SOURCE_DIR) / "helper" / "resources" / "Workflows";
    fs::create_directories(templates_);
    fs::copy(src, templates_, fs::copy_options::recursive);
    services_ = root_ / "home" / "Library" / "Services";
    fs::create_directories(services_);
  }
  fs::path bundle() const { return services_ / "SendToFileMaker.workflow"; }
  // The result is true when a matching bundle was already there and false when this call had to
  // write it.
  [[nodiscard]] common::Result<bool> install(const std::string& label, const std::string& exe) {
    return workflows::install_workflow_to("send_to_fm", label, templates_, services_, exe);
  }
  test_support::TempDir tmp_;
  fs::path root_, templates_, services_;
};

TEST_F(WorkflowTest, TemplatedFilesReadBackAndTheScriptQuotesThePath) {
  // A path and label that would break the XML and the shell if pasted raw.
  const fs::path exe_dir = root_ / "it's a <dir> & $(touch pwned)";
  const fs::path exe = exe_dir / "tolvo-helper";
  write(exe, "#!/bin/sh\nprintf '%s|' \"$@\" >> \"" + (root_ / "calls.log").string() + "\"\n", 0755);
  const std::string label = "Send to <FileMaker> & \"more\"";

  auto r = install(label, exe.string());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(*r);

  const fs::path contents = bundle() / "Contents";
  EXPECT_EQ(plist_value(contents / "Info.plist", "d['NSServices'][0]['NSMenuItem']['default']"), label);
  const std::string command =
      plist_value(contents / "document.wflow", "d['actions'][0]['action']['ActionParameters']['COMMAND_STRING']");
  // Stops here if the list could not be read, since the marker text would otherwise be run as a
  // shell command below.
  ASSERT_EQ(command.find("<plistlib failed"), std::string::npos) << command;

  // Run the installed shell script the way the Services menu would.
  common::ProcessSpec spec;
  // With bash -c the first word after the command becomes $0, so "workflow" fills that place and
  // the two files arrive as $1 and $2.
  spec.argv = {"/bin/bash", "-c", command, "workflow", "/tmp/one file.mov", "/tmp/two"};
  // If the $(touch pwned) in the folder name were executed, its file would land here, where the
  // last check looks for it.
  spec.cwd = root_;
  auto run = common::run_and_capture(spec);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->status.success()) << run->err;
  // The script starts the helper once per file, and the path with a blank stays one argument.
  EXPECT_EQ(slurp(root_ / "calls.log"), "--send-to-fm|/tmp/one file.mov|--send-to-fm|/tmp/two|");
  EXPECT_FALSE(fs::exists(root_ / "pwned"));

  // Installing again with the same awkward values must count as a match.
  EXPECT_EQ(install(label, exe.string()), common::Result<bool>(true));
}

TEST_F(WorkflowTest, ReinstallsWhatDiffersAndCopiesOnlyFilesAndFolders) {
  write(templates_ / "SendToFileMaker.workflow" / "Contents" / "Resources" / "tool.sh", "#!/bin/sh\n", 0750);
  fs::create_symlink("/etc/passwd", templates_ / "SendToFileMaker.workflow" / "Contents" / "link");

  ASSERT_EQ(install("A", "/x/tolvo-helper"), common::Result<bool>(false));
  // symlink_status looks at the link itself. /etc/passwd normally exists, so a copied link would
  // be found, and so would a link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(bundle() / "Contents" / "link")));
  EXPECT_EQ(fs::status(bundle() / "Contents" / "Resources" / "tool.sh").permissions() & fs::perms::all,
            static_cast<fs::perms>(0750));

  // Each step builds on the state left by the one before: unchanged input matches, then a new
  // label, a new helper path and a deleted Info.plist each cause a fresh install.
  EXPECT_EQ(install("A", "/x/tolvo-helper"), common::Result<bool>(true));
  EXPECT_EQ(install("B", "/x/tolvo-helper"), common::Result<bool>(false));
  EXPECT_EQ(install("B", "/y/tolvo-helper"), common::Result<bool>(false));
  fs::remove(bundle() / "Contents" / "Info.plist");
  EXPECT_EQ(install("B", "/y/tolvo-helper"), common::Result<bool>(false));
  EXPECT_TRUE(fs::exists(bundle() / "Contents" / "Info.plist"));
}

TEST_F(WorkflowTest, Refusals) {
  auto unknown = workflows::install_workflow_to("other", "", templates_, services_, "/x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown workflow other");

  auto control = install("two\nlines", "/x");
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().message, "label must not contain control characters");

  auto missing = workflows::install_workflow_to("send_to_fm", "", root_ / "nowhere", services_, "/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "bundled workflow not found at " + (root_ / "nowhere" / "SendToFileMaker.workflow").string());

  // The folder is there but incomplete, so the refusal comes from reading the template. No bundle
  // may be left in Services, not even a partial one.
  fs::remove(templates_ / "SendToFileMaker.workflow" / "Contents" / "Info.plist");
  auto no_plist = install("", "/x");
  ASSERT_FALSE(no_plist);
  EXPECT_EQ(no_plist.error().message, "read source Info.plist: No such file or directory");
  EXPECT_FALSE(fs::exists(bundle()));
}

}  // namespace
}  // namespace tolvo::helper::finder
