// The status document, its progress event, its atomic file, and the
// sentinel's name beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "helper/src/speech/cancel_sentinel.h"
#include "helper/src/speech/status_state.h"
#include "platform/shell/recording_app.h"
#include "tests/helper/speech/speech_test_support.h"
#include "tests/support/temp_dir.h"

namespace tolvo::helper::speech {
namespace {

using common::Json;
namespace fs = std::filesystem;

using fixtures::read_text;

// Follows the state of a job from its fields to the two places it is shown: the status document on
// disk and the progress event sent to the page. StatusState builds both, and write() stores the
// first through an atomic replacement and sends the second through the job's context, which a
// recording application captures here. The last test covers the sentinel, whose path is derived
// from that of the status document.
TEST(StatusState, TheFirstDocumentAndItsEvent) {
  test_support::TempDir dir;
  platform::shell::RecordingApp app;
  fixtures::TestContext context(app);
  StatusState s;
  s.job_id = "j-1";
  s.started_at = 1700000000;
  s.context = &context.context;
  const fs::path path = dir / "jobs/42/status.json";  // folders created on the way
  // Taken before the write, as a lower bound for updated_at, whose exact value can't be known
  // ahead.
  const auto before = now_unix_seconds();
  s.write(path);

  const std::string text = read_text(path);
  const Json doc = Json::parse(text);
  EXPECT_GE(doc["updated_at"].get<std::uint64_t>(), before);
  // Compares the text, not the parsed value, so the order of keys, the missing spaces and the ".0"
  // of a whole number count too. The time is put in from the document itself. An unknown progress
  // is -1.0 here and 0.0 in the event below.
  EXPECT_EQ(text, R"({"duration_s":null,"error":null,"error_code":null,"job_id":"j-1","language_detected":null,)"
                  R"("outputs":[],"progress_pct":-1.0,"stage":"starting","started_at":1700000000,"status":"running",)"
                  R"("updated_at":)" + doc["updated_at"].dump() + "}");
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "upload:progress");
  EXPECT_EQ(events[0].payload.dump(),
            R"({"job_id":"j-1","kind":"transcribe","language_detected":null,"percent":0.0,"stage":"starting"})");
  for (const auto& e : fs::directory_iterator(path.parent_path())) {
    EXPECT_EQ(e.path().filename(), "status.json") << "no temporary file left behind";
  }
}

TEST(StatusState, PercentIsClampedOnlyInTheEvent) {
  // The document keeps the raw number and the event clamps it to 0..100, so 150 is 150.0 in one
  // and 100.0 in the other. JSON has no NaN or infinity: the document has null for both, while the
  // event can clamp infinity to 100 but has null for NaN.
  const struct {
    double pct;
    Json in_document;
    Json percent;
  } cases[] = {
      {150, 150.0, 100.0}, {-1, -1.0, 0.0}, {45.5, 45.5, 45.5}, {NAN, nullptr, nullptr}, {INFINITY, nullptr, 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pct);
    StatusState s;
    s.progress_pct = c.pct;
    EXPECT_EQ(s.document(0)["progress_pct"], c.in_document);
    EXPECT_EQ(s.progress_payload()["percent"], c.percent);
  }
  StatusState s;
  s.progress_pct = 150;
  // Json compares 150 and 150.0 as equal, so only the dumped text shows that the number stays a
  // floating one.
  EXPECT_NE(common::dump_compact(s.document(0)).find("\"progress_pct\":150.0"), std::string::npos);
}

TEST(StatusState, AFinishedDocument) {
  StatusState s;
  s.job_id = "j";
  s.status = JobStatus::kDone;
  s.stage = Stage::kAnalyzingVideo;
  s.progress_pct = 100;
  s.language_detected = "de";
  s.duration_s = 4.0;
  s.outputs = {{"srt", "/o/a.srt", 10}, {"text", "/o/a.txt", 3}};
  // The time is passed in as 7, so the whole text can be fixed. The outputs keep the order they
  // were given in, while the keys within each are sorted.
  EXPECT_EQ(common::dump_compact(s.document(7)),
            R"({"duration_s":4.0,"error":null,"error_code":null,"job_id":"j","language_detected":"de",)"
            R"("outputs":[{"bytes":10,"format":"srt","path":"/o/a.srt"},{"bytes":3,"format":"text","path":"/o/a.txt"}],)"
            R"("progress_pct":100.0,"stage":"analyzing_video","started_at":0,"status":"done","updated_at":7})");
}

TEST(StatusState, AtomicWriteFailures) {
  test_support::TempDir dir;
  ASSERT_TRUE(dir.write("file", "x"));
  // std::filesystem gives "/" as its own parent, yet it is refused just like the empty path. In
  // the last row "file" is a regular file, so no folder can be made of it.
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {"/", "status path has no parent"},
      {"", "status path has no parent"},
      {dir / "file/status.json", "mkdir: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = write_status_atomic(c.path, Json{{"a", 1}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
  // A failed write is not reported, and the event still goes out.
  platform::shell::RecordingApp app;
  fixtures::TestContext context(app);
  StatusState s;
  s.context = &context.context;
  s.write("/");
  EXPECT_EQ(app.events().size(), 1u);

  // A failed replacement leaves what was there, and no temporary file.
  ASSERT_TRUE(dir.write("taken/inside", "kept"));
  // The target is a folder with something in it, which a file can't replace, so the write fails at
  // its last step.
  auto blocked = write_status_atomic(dir / "taken", Json{{"n", 2}});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message, "write: Is a directory (os error 21)");
  EXPECT_EQ(read_text(dir / "taken/inside"), "kept");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // "file" and "taken"; a temporary file left behind would be a third.
  EXPECT_EQ(entries, 2u);
}

TEST(CancelSentinel, SitsBesideTheStatusDocument) {
  // ".cancel" is added to the whole file name, after a trailing slash is dropped. Where there is
  // no name, as for "/", or the name is not valid UTF-8, "status" stands in for it and the folder
  // is kept.
  const struct {
    fs::path status;
    fs::path sentinel;
  } cases[] = {
      {"/jobs/42/status.json", "/jobs/42/status.json.cancel"},
      {"status.json", "status.json.cancel"},
      {"/jobs/42/s.json/", "/jobs/42/s.json.cancel"},
      {"/", "/status.cancel"},
      {"/jobs/\xFF.json", "/jobs/status.cancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(cancel_sentinel_path(c.status), c.sentinel);
  }
}

}  // namespace
}  // namespace tolvo::helper::speech
