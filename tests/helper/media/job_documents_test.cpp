// Status and result documents, and the removal of partial outputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/atomic_file.h"
#include "helper/src/media/job_documents.h"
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

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteJsonAtomic, WritesSortedCompactDocumentsAndLeavesNoSiblings) {
  TempDir dir;
  const fs::path target = dir / "a/b/status.json";
  ASSERT_TRUE(write_json_atomic(target, Json{{"zeta", 1}, {"alpha", {{"y", true}, {"x", nullptr}}}}));
  ASSERT_TRUE(write_json_atomic(target, Json{{"status", "done"}, {"ok", true}}));
  EXPECT_EQ(read_text(target), R"({"ok":true,"status":"done"})");
  EXPECT_EQ(names_in(dir / "a/b"), std::vector<std::string>{"status.json"});
}

TEST(WriteJsonAtomic, NeverSharesANameWithTheTargetOrAUsersFile) {
  TempDir dir;
  // A temporary name derived from the target ("job.tmp" for "job.tmp") would
  // make the write remove its own document.
  const fs::path tmp_target = dir / "job.tmp";
  ASSERT_TRUE(write_json_atomic(tmp_target, Json{{"n", 1}}));
  ASSERT_TRUE(write_json_atomic(tmp_target, Json{{"n", 2}}));
  EXPECT_EQ(read_json(tmp_target), (Json{{"n", 2}}));
  // Nor may it overwrite a file that merely has the derived name.
  write_text(dir / "status.tmp", "the user's file");
  ASSERT_TRUE(write_json_atomic(dir / "status.json", Json{{"n", 3}}));
  EXPECT_EQ(read_text(dir / "status.tmp"), "the user's file");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"job.tmp", "status.json", "status.tmp"}));
}

TEST(WriteJsonAtomic, ABareNameLandsInTheWorkingFolder) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const auto written = write_json_atomic("result.json", Json{{"ok", false}});
  fs::current_path(before);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_text(dir / "result.json"), R"({"ok":false})");
}

TEST(WriteJsonAtomic, AReaderAlwaysFindsAWholeDocument) {
  TempDir dir;
  const fs::path target = dir / "status.json";
  ASSERT_TRUE(write_json_atomic(target, Json{{"i", 0}}));
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done) {
      auto text = common::read_file(target);
      if (!text || !common::parse_json(*text)) ++bad_reads;
    }
  });
  for (int i = 1; i <= 300; ++i) ASSERT_TRUE(write_json_atomic(target, Json{{"i", i}, {"pad", std::string(4096, 'x')}}));
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
}

TEST(WriteJsonAtomic, ReportsAParentThatCannotBeCreated) {
  TempDir dir;
  write_text(dir / "file", "x");
  const auto written = write_json_atomic(dir / "file/sub/status.json", Json::object());
  ASSERT_FALSE(written);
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
  fs::create_directory_symlink(folder, link);

  const CleanupOutcome outcome = cleanup_partial_output_paths(
      {"  " + file + " ", file, "", "   ", (dir / "never-made.mov").string(), folder, link});
  EXPECT_EQ(outcome.removed, (std::vector<std::string>{file, link}));
  EXPECT_EQ(outcome.errors, std::vector<std::string>{"refused to remove directory output path " + folder});
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(read_text(fs::path(folder) / "keep.txt"), "keep");

  Json doc{{"ok", false}};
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
  EXPECT_EQ(doc, (Json{{"ok", false}}));
  Json not_object = Json::array();
  attach_cleanup_metadata(not_object, CleanupOutcome{{"x"}, {"y"}});
  EXPECT_EQ(not_object, Json::array());
}

TEST(OutputGuard, OnlyOutputsThatDidNotExistAndAreNoInputAreRemovable) {
  TempDir dir;
  write_text(dir / "existing.mkv", "the user's");
  write_text(dir / "input.mp4", "source");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  const std::string fresh = (dir / "fresh.mkv").string();
  const std::string also_fresh = (dir / "sub/../also.mkv").string();
  const OutputGuard guard({(dir / "existing.mkv").string(), fresh, (dir / "dangling").string(),
                           (dir / "." / "input.mp4").string(), "  ", also_fresh, (dir / "later-input.mov").string()},
                          {(dir / "input.mp4").string(), "  " + (dir / "later-input.mov").string()});
  EXPECT_EQ(guard.removable(), (std::vector<std::string>{fresh, also_fresh}));
}

}  // namespace
}  // namespace tolvo::helper::media
