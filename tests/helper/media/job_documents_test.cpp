// Status and result documents, and the removal of partial outputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/atomic_file.h"
#include "helper/src/media/job_documents.h"
#include "helper/src/media/output_staging.h"
#include "tests/support/media/media_test_support.h"

namespace tolvo::helper::media {
namespace {

using common::Json;
using common::write_json_atomic;  // the writer of every media document
using test::media::read_json;
using test::media::read_text;
using test::media::TempDir;
using test::media::write_text;
namespace fs = std::filesystem;

// Sorted because a directory is listed in no fixed order. Hidden names are included, so a
// temporary file left behind would show up in the comparisons.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteJsonAtomic, WritesSortedCompactDocumentsAndLeavesNoSiblings) {
  TempDir dir;
  const fs::path target = dir / "a/b/status.json";
  // The folders "a" and "b" do not exist yet; the first write creates them and the second one
  // replaces the document.
  ASSERT_TRUE(write_json_atomic(target, Json{{"zeta", 1}, {"alpha", {{"y", true}, {"x", nullptr}}}}));
  ASSERT_TRUE(write_json_atomic(target, Json{{"status", "done"}, {"ok", true}}));
  // Nothing of the first document is left: a write replaces the whole file and does not merge
  // keys.
  EXPECT_EQ(read_text(target), R"({"ok":true,"status":"done"})");
  EXPECT_EQ(names_in(dir / "a/b"), std::vector<std::string>{"status.json"});
}

TEST(WriteJsonAtomic, NeverSharesANameWithTheTargetOrAUsersFile) {
  TempDir dir;
  // A temporary name derived from the target ("job.tmp" for "job.tmp") would
  // make the write remove its own document.
  const fs::path tmp_target = dir / "job.tmp";
  // Written twice, because creating a file and replacing one that exists are different situations
  // for the temporary name.
  ASSERT_TRUE(write_json_atomic(tmp_target, Json{{"n", 1}}));
  ASSERT_TRUE(write_json_atomic(tmp_target, Json{{"n", 2}}));
  EXPECT_EQ(read_json(tmp_target), (Json{{"n", 2}}));
  // Nor may it overwrite a file that merely has the derived name.
  write_text(dir / "status.tmp", "the user's file");
  ASSERT_TRUE(write_json_atomic(dir / "status.json", Json{{"n", 3}}));
  EXPECT_EQ(read_text(dir / "status.tmp"), "the user's file");
  // Three names and no more: the temporary files of all three writes are gone.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"job.tmp", "status.json", "status.tmp"}));
}

TEST(WriteJsonAtomic, ABareNameLandsInTheWorkingFolder) {
  TempDir dir;
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is changed for the one write and put
  // back before the first assertion. An assertion that failed earlier would leave the later tests
  // in a folder that is about to be deleted.
  fs::current_path(dir.path());
  const auto written = write_json_atomic("result.json", Json{{"ok", false}});
  fs::current_path(before);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_text(dir / "result.json"), R"({"ok":false})");
}

TEST(WriteJsonAtomic, AReaderAlwaysFindsAWholeDocument) {
  TempDir dir;
  const fs::path target = dir / "status.json";
  // The file has to exist before the reader starts, as the reader counts a missing file as a bad
  // read.
  ASSERT_TRUE(write_json_atomic(target, Json{{"i", 0}}));
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  // Reads and parses without pause while the main thread replaces the file. A failed read counts
  // the same as half a document, so a gap between removing the old file and placing the new one
  // would be noticed too.
  std::thread reader([&] {
    while (!done) {
      auto text = common::read_file(target);
      if (!text || !common::parse_json(*text)) ++bad_reads;
    }
  });
  // The padding makes every document longer than 4096 bytes, which gives a write made directly
  // into the target more chance of being seen half done.
  for (int i = 1; i <= 300; ++i) ASSERT_TRUE(write_json_atomic(target, Json{{"i", i}, {"pad", std::string(4096, 'x')}}));
  // The reader's loop ends on this flag alone, so it has to be set before the join, which would
  // otherwise wait for ever.
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
}

TEST(WriteJsonAtomic, ReportsAParentThatCannotBeCreated) {
  TempDir dir;
  write_text(dir / "file", "x");
  // "file" is a plain file, so no folder can be made below it.
  const auto written = write_json_atomic(dir / "file/sub/status.json", Json::object());
  ASSERT_FALSE(written);
  // The message is the system's reason without the path; a caller that reports it has to add the
  // path itself.
  EXPECT_EQ(written.error().message, "Not a directory");
}

TEST(CleanupPartialOutputs, RemovesFilesAndLinksButNeverFolders) {
  TempDir dir;
  const std::string file = (dir / "out.mp4").string();
  const std::string folder = (dir / "folder").string();
  const std::string link = (dir / "link").string();
  write_text(file, "partial");
  fs::create_directory(folder);
  write_text(fs::path(folder) / "keep.txt", "keep");
  // A link to a folder has to be judged as a link. A check that follows it would see a folder and
  // refuse to remove it.
  fs::create_directory_symlink(folder, link);

  // Covers spaces around a name, the same file twice, blank entries, a file that was never made, a
  // real folder and a link to that folder.
  const CleanupOutcome outcome = cleanup_partial_output_paths(
      {"  " + file + " ", file, "", "   ", (dir / "never-made.mov").string(), folder, link});
  // The file is listed once, without the spaces, although it was given twice. A path with nothing
  // behind it appears neither here nor among the errors.
  EXPECT_EQ(outcome.removed, (std::vector<std::string>{file, link}));
  EXPECT_EQ(outcome.errors, std::vector<std::string>{"refused to remove directory output path " + folder});
  EXPECT_FALSE(fs::exists(file));
  // Looks at the link itself; plain exists() would follow it to the folder, which is still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(read_text(fs::path(folder) / "keep.txt"), "keep");

  Json doc{{"ok", false}};
  // Adds the two lists to the document and leaves its other keys as they are.
  attach_cleanup_metadata(doc, outcome);
  EXPECT_EQ(doc, (Json{{"ok", false},
                       {"cleaned_output_paths", {file, link}},
                       {"cleanup_errors", {"refused to remove directory output path " + folder}}}));
}

TEST(CleanupPartialOutputs, NothingToDoAddsNoKeys) {
  const CleanupOutcome outcome = cleanup_partial_output_paths({"", "  \t"});
  EXPECT_TRUE(outcome.removed.empty());
  EXPECT_TRUE(outcome.errors.empty());
  Json doc{{"ok", false}};
  attach_cleanup_metadata(doc, outcome);
  // Empty lists add no keys at all, so a document without any cleanup looks the same as before.
  EXPECT_EQ(doc, (Json{{"ok", false}}));
  Json not_object = Json::array();
  // The outcome has entries this time, but a document that is not an object has no place for keys
  // and stays unchanged.
  attach_cleanup_metadata(not_object, CleanupOutcome{{"x"}, {"y"}});
  EXPECT_EQ(not_object, Json::array());
}

TEST(OutputStaging, OnlyOutputsThatDidNotExistAndAreNoInputAreRemovable) {
  TempDir dir;
  write_text(dir / "existing.mkv", "the user's");
  write_text(dir / "input.mp4", "source");
  // A link that leads nowhere. Following it would say that nothing exists there, yet the link was
  // there before the run and so must not be removable.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  const std::string fresh = (dir / "fresh.mkv").string();
  const std::string also_fresh = (dir / "sub/../also.mkv").string();
  // Besides the existing file and the dangling link, the list holds the input under another
  // spelling, a blank name, and a name that does not exist yet but is also an input. The inputs
  // are given with stray spaces too, so the comparison has to see past spelling and padding.
  const OutputStaging outputs(
      {(dir / "existing.mkv").string(), "file:" + fresh, (dir / "dangling").string(),
       (dir / "." / "input.mp4").string(), "  ", also_fresh, (dir / "later-input.mov").string()},
      true, {(dir / "input.mp4").string(), "  " + (dir / "later-input.mov").string()});
  // The "file:" prefix is gone from the first path, while the second keeps the spelling it was
  // given, including "sub/..".
  EXPECT_EQ(outputs.removable(), (std::vector<std::string>{fresh, also_fresh}));
}

// What FFmpeg is told for each output, and what a run leaves of the files
// that were there before it.
TEST(OutputStaging, AnExistingFileIsReplacedOnlyByASuccessfulRun) {
  TempDir dir;
  write_text(dir / "clip.mov", "the user's edit");
  // Unlike the mode a new file commonly gets, so the check after the commit can tell a kept mode
  // from a default one.
  fs::permissions(dir / "clip.mov", fs::perms(0640));
  fs::create_directory(dir / "elsewhere");
  write_text(dir / "elsewhere/target.mov", "behind a link");
  fs::create_symlink(dir / "elsewhere/target.mov", dir / "link.mov");
  const std::string new_output = (dir / "new.mkv").string();
  // One output of each sort: an existing file written with a prefix, a link to an existing file,
  // and a name that is still free.
  const std::vector<std::string> given{"file:" + (dir / "clip.mov").string(), (dir / "link.mov").string(), new_output};

  {
    SCOPED_TRACE("not told to overwrite: every output as it is named");
    // Without permission to overwrite there are no siblings: the arguments are the named paths
    // less the prefix, and FFmpeg itself refuses those that exist.
    const OutputStaging outputs(given, false, {});
    EXPECT_EQ(outputs.arguments(),
              (std::vector<std::string>{(dir / "clip.mov").string(), (dir / "link.mov").string(), new_output}));
  }
  // Checks the temporary file that stands in for an existing output. For "clip" the name is
  // ".clip.", 16 more characters and ".mov", 26 in all, which is the stem's 4 plus 22. The
  // extension is kept because FFmpeg chooses the container format by it.
  const auto siblings_of = [](const std::string& argument, const fs::path& folder, const std::string& stem) {
    const fs::path p(argument);
    EXPECT_EQ(p.parent_path(), folder);
    const std::string name = p.filename().string();
    EXPECT_TRUE(name.starts_with("." + stem + ".") && name.ends_with(".mov") && name.size() == stem.size() + 22)
        << name;
  };
  {
    SCOPED_TRACE("a failed run: the files stay as they were, the siblings go");
    OutputStaging outputs(given, true, {});
    ASSERT_EQ(outputs.arguments().size(), 3u);
    siblings_of(outputs.arguments()[0], dir.path(), "clip");
    // For a link the sibling lies next to the file the link points to, not next to the link.
    siblings_of(outputs.arguments()[1], dir / "elsewhere", "target");
    // Nothing exists under this name that could be lost, so FFmpeg writes to it directly.
    EXPECT_EQ(outputs.arguments()[2], new_output);
    for (const auto& a : outputs.arguments()) write_text(a, "half a transcode");
    // The siblings are removed as well but not reported; the outcome names just the output the
    // caller knows.
    const CleanupOutcome outcome = outputs.discard();
    EXPECT_EQ(outcome.removed, std::vector<std::string>{new_output});
    EXPECT_EQ(read_text(dir / "clip.mov"), "the user's edit");
    EXPECT_EQ(read_text(dir / "elsewhere/target.mov"), "behind a link");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"clip.mov", "elsewhere", "link.mov"}));
    EXPECT_EQ(names_in(dir / "elsewhere"), std::vector<std::string>{"target.mov"});
  }
  {
    SCOPED_TRACE("a successful run: each file replaced, a link kept and its file replaced, the mode kept");
    // A new object for the second run, with new siblings, since those of the failed run are gone.
    OutputStaging outputs(given, true, {});
    for (const auto& a : outputs.arguments()) write_text(a, "the new transcode");
    // Up to this call the new text is in the siblings, and the user's files still hold their old
    // content.
    ASSERT_TRUE(outputs.commit());
    EXPECT_EQ(read_text(dir / "clip.mov"), "the new transcode");
    // The sibling was created with a default mode, so 0640 on the finished file means that the old
    // file's mode was carried over.
    EXPECT_EQ(test::media::mode_of(dir / "clip.mov"), 0640u);
    EXPECT_TRUE(fs::is_symlink(dir / "link.mov"));
    EXPECT_EQ(read_text(dir / "elsewhere/target.mov"), "the new transcode");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"clip.mov", "elsewhere", "link.mov", "new.mkv"}));
    EXPECT_EQ(names_in(dir / "elsewhere"), std::vector<std::string>{"target.mov"});
  }
  {
    SCOPED_TRACE("the longest name the folder takes");
    // 251 characters and ".mov" make 255, the usual limit for a file name.
    const std::string longest = std::string(251, 'n') + ".mov";
    write_text(dir / longest, "old");
    OutputStaging outputs({(dir / longest).string()}, true, {});
    const std::string name = fs::path(outputs.arguments()[0]).filename().string();
    // The usual pattern would need 251 plus 22, or 273 characters, which is too long. The stem and
    // its dot are left out, so a dot, 16 characters and ".mov" remain, 21 in all.
    EXPECT_TRUE(name.starts_with(".") && name.ends_with(".mov") && name.size() == 21) << name;
    write_text(outputs.arguments()[0], "new");
    // The shortened sibling name must still lead back to the full name of the file it replaces.
    ASSERT_TRUE(outputs.commit());
    EXPECT_EQ(read_text(dir / longest), "new");
  }
}

}  // namespace
}  // namespace tolvo::helper::media
