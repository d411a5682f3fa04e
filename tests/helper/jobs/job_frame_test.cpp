// The job frame on a recording application: how a job ends (documents, done
// event, linger by "ok", exit), and how the frame ends a job that does not end
// by itself. Each story reads what a page and the plug-in would see.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "helper/src/jobs/job_frame.h"
#include "platform/shell/recording_app.h"
#include "tests/support/temp_dir.h"

namespace tolvo::helper::jobs {
namespace {

using common::Json;
using std::chrono::milliseconds;
using Sleeps = std::vector<milliseconds>;

// Asks nothing: no job in these stories has a question.
class NoDialogs : public platform::dialogs::Dialogs {
 public:
  std::optional<std::string> pick_file(const std::string&) override { return std::nullopt; }
  bool ask_yes_no(const std::string&, const std::string&) override { return false; }
};

// Notes, with every event, whether the job's documents were already on disk.
class WatchingApp : public platform::shell::RecordingApp {
 public:
  // The paths are checked before the event is recorded, so the flags describe the disk at the
  // moment of sending and not after the job. One event with two watched paths adds two flags, in
  // the order of the paths.
  void emit(std::string_view event, const Json& payload) override {
    for (const auto& p : watched) on_disk_at_event.push_back(std::filesystem::exists(p));
    RecordingApp::emit(event, payload);
  }
  // Set this before the job runs: emit() reads it at the time of the event, and an empty list adds
  // no flags.
  std::vector<std::filesystem::path> watched;
  std::vector<bool> on_disk_at_event;
};

// One job's surroundings, built fresh for every story, so events, sleeps and files of one case
// cannot leak into the next.
struct Story {
  test_support::TempDir dir;
  WatchingApp app;
  common::CancelToken token;
  NoDialogs dialogs;
  // Initialised from the three members above it. Members are built in declaration order, so the
  // context has to stay below them.
  JobContext context{app, token, dialogs};

  // A failed read becomes a visible text, so a missing document shows up as a failed comparison
  // that says what happened.
  [[nodiscard]] std::string text(const std::filesystem::path& p) const {
    auto t = common::read_file(p);
    return t ? *t : "<missing>";
  }
  [[nodiscard]] std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : app.events()) out.push_back(e.event);
    return out;
  }
};

TEST(FinishJob, WritesTheDocumentsThenSendsTheDoneEventThenLingersAndExits) {
  Story s;
  const auto status = s.dir / "docs" / "status.json";
  const auto result = s.dir / "docs" / "result.json";
  s.app.watched = {status, result};
  // The keys are given out of order and one value is not ASCII, so the bytes on disk show both the
  // sorting and that the accented letter is written as itself, not as an escape.
  const Json doc{{"ok", true}, {"zeta", 1}, {"alpha", "\u00e9"}};
  // An ending is the event name, its payload and the documents to write. The flag with a document
  // asks for its parent folders to be created; "docs" does not exist yet, so both documents need
  // it.
  finish_job(s.context, {"upload:done", doc, {{status, doc, true}, {result, doc, true}}});

  EXPECT_EQ(s.text(status), R"({"alpha":"é","ok":true,"zeta":1})");  // compact, keys sorted
  EXPECT_EQ(s.text(result), s.text(status));
  EXPECT_EQ(s.event_names(), std::vector<std::string>{"upload:done"});
  EXPECT_EQ(s.app.events().front().payload, doc);
  // One event and two watched paths give two flags. Both are true only if the documents were
  // written before the event went out.
  EXPECT_EQ(s.app.on_disk_at_event, (std::vector<bool>{true, true}));
  // There is no 1000 ms entry because finish_job() does not wait for the page; a job calls
  // wait_for_page() for that itself.
  EXPECT_EQ(s.app.sleeps(), Sleeps{milliseconds(600)});
  EXPECT_EQ(s.app.exit_code(), 0);
  EXPECT_TRUE(s.context.finished());
}

TEST(FinishJob, WithoutADisplayTheWaitsForThePageAreSkippedAndEverythingElseStays) {
  // Success and failure linger for different times (600 and 3000 ms), so both have to be shown to
  // skip the wait.
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "success" : "failure");
    Story s;
    s.app.set_shows_pages(false);
    const auto result = s.dir / "result.json";
    const Json doc{{"ok", ok}};
    wait_for_page(s.context);
    s.context.emit("upload:progress", {{"bytes_sent", 1}});
    finish_job(s.context, result_ending("upload:done", doc, result));
    EXPECT_EQ(s.app.sleeps(), Sleeps{});
    // The document and both events are still there: a missing display takes away the sleeps and
    // nothing else.
    EXPECT_EQ(s.text(result), common::dump_compact(doc));
    EXPECT_EQ(s.event_names(), (std::vector<std::string>{"upload:progress", "upload:done"}));
    EXPECT_EQ(s.app.exit_code(), 0);
  }
  // The same story with a page keeps both waits.
  Story s;
  wait_for_page(s.context);
  finish_job(s.context, result_ending("upload:done", Json{{"ok", true}}, s.dir / "result.json"));
  // 1000 ms come from wait_for_page() and 600 ms from the linger of a successful ending, in that
  // order.
  EXPECT_EQ(s.app.sleeps(), (Sleeps{milliseconds(1000), milliseconds(600)}));
}

// The linger shows how an ending was judged: 600 ms for a success, 3000 ms for everything else. A
// text "true", the number 1, a missing key and an array that holds true all count as failures.
TEST(FinishJob, OnlyTheBooleanTrueIsASuccess) {
  struct Case {
    const char* name;
    Json payload;
    milliseconds linger;
  };
  const Case cases[] = {
      {"ok true", {{"ok", true}}, milliseconds(600)},
      {"ok false", {{"ok", false}, {"message", "cancelled"}}, milliseconds(3000)},
      {"ok as text", {{"ok", "true"}}, milliseconds(3000)},
      {"ok as number", {{"ok", 1}}, milliseconds(3000)},
      {"no ok", {{"status", "done"}}, milliseconds(3000)},
      {"not an object", Json::array({true}), milliseconds(3000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Story s;
    // Without documents the payload is the one thing that differs between the cases.
    finish_job(s.context, {"copy:done", c.payload, {}});
    EXPECT_EQ(s.app.sleeps(), Sleeps{c.linger});
    // The exit code is 0 for failures too; the outcome travels in the payload, not in the code.
    EXPECT_EQ(s.app.exit_code(), 0);
  }
}

TEST(FinishJob, ADocumentThatCannotBeWrittenIsLostAndTheJobStillEnds) {
  Story s;
  const auto no_folder = s.dir / "missing" / "result.json";
  const Json doc{{"ok", false}};
  // The transfer jobs never create folders; an empty path names no file.
  finish_job(s.context, {"copy:done", doc, {{no_folder, doc, false}, {"", doc, false}}});
  // Checks the folder and not just the file, because creating an empty folder would also break the
  // rule.
  EXPECT_FALSE(std::filesystem::exists(s.dir / "missing"));
  // Two failed writes neither stop the event nor add a second one.
  EXPECT_EQ(s.event_names(), std::vector<std::string>{"copy:done"});
  EXPECT_EQ(s.app.sleeps(), Sleeps{milliseconds(3000)});
  EXPECT_EQ(s.app.exit_code(), 0);
}

TEST(WaitForPage, IsTheOneWaitBeforeTheFirstEvent) {
  Story s;
  s.token.cancel();  // not watched: the page needs the time all the same
  // The flag goes from false to true across the wait, so code that runs later can tell whether the
  // page has had its time.
  EXPECT_FALSE(s.context.page_ready());
  wait_for_page(s.context);
  EXPECT_TRUE(s.context.page_ready());
  EXPECT_EQ(s.app.sleeps(), Sleeps{milliseconds(1000)});
}

// ---- A job that does not end by itself ----------------------------------------

struct Record {
  std::string subject;
  std::string result_path;
};

// The stand-in kind's own failure document: it names the record's subject.
JobEnding stand_in_failure(const Record& r, const std::string& message) {
  // The same JSON becomes the event's payload and the content of the result file; the run_job()
  // stories compare both with one expected value.
  return result_ending("copy:done", Json{{"message", message}, {"ok", false}, {"subject", r.subject}}, r.result_path);
}

TEST(RunJob, EndsEveryJobExactlyOnce) {
  struct Case {
    const char* name;
    // An empty runner stands for a job that was left out of the build. run_job() then ends the job
    // with the "not available" message.
    Runner<Record> run;
    std::vector<std::string> events;
    Sleeps sleeps;
    std::string message;  // of the failure ending; empty when the job ended itself
  };
  // Takes the record by value, so its change to the subject stays in the runner.
  const auto ends_well = [](Record r, JobContext& c) {
    wait_for_page(c);
    r.subject = "moved away";  // the runner's copy; the failure ending keeps its own
    finish_job(c, {"copy:done", Json{{"ok", true}}, {}});
  };
  const Case cases[] = {
      {"a job that ends itself", ends_well, {"copy:done"}, {milliseconds(1000), milliseconds(600)}, ""},
      {"not in this build",
       {},
       {"copy:done"},
       {milliseconds(1000), milliseconds(3000)},
       "clone is not available in this build"},
      {"throws before its page wait: the frame waits for the page first",
       [](Record, JobContext&) { throw std::runtime_error("bad record"); },
       {"copy:done"},
       {milliseconds(1000), milliseconds(3000)},
       "clone failed: bad record"},
      {"throws after progress: one page wait only",
       [](Record, JobContext& c) {
         // The page has had its wait here, so the frame's failure ending adds just its 3000 ms
         // linger and no second 1000 ms.
         wait_for_page(c);
         c.emit("copy:progress", Json{{"files_done", 0}});
         throw std::runtime_error("out of memory");
       },
       {"copy:progress", "copy:done"},
       {milliseconds(1000), milliseconds(3000)},
       "clone failed: out of memory"},
      {"throws something that is no exception",
       [](Record, JobContext&) { throw 42; },
       {"copy:done"},
       {milliseconds(1000), milliseconds(3000)},
       "clone failed"},
      {"returns without its ending",
       [](Record, JobContext& c) { wait_for_page(c); },
       {"copy:done"},
       {milliseconds(1000), milliseconds(3000)},
       "clone failed"},
      {"throws after its ending: no second one",
       [](Record, JobContext& c) {
         // Ends without waiting for the page, so the expected sleeps are 600 ms alone. The late
         // exception must add no event, no sleep and no failure document.
         finish_job(c, {"copy:done", Json{{"ok", true}}, {}});
         throw std::runtime_error("late");
       },
       {"copy:done"},
       {milliseconds(600)},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Story s;
    const Record record{"a.mov", (s.dir / "result.json").string()};
    // The name "clone" goes into the frame's messages, as in "clone failed: bad record", while
    // stand_in_failure decides the event and the document around the message.
    run_job(Job<Record>{c.run, stand_in_failure}, "clone", record, s.context);
    EXPECT_EQ(s.event_names(), c.events);
    EXPECT_EQ(s.app.sleeps(), c.sleeps);
    EXPECT_EQ(s.app.exit_code(), 0);
    // A job that ended itself listed no documents, so there is no failure payload or result file
    // to compare.
    if (c.message.empty()) continue;
    // The subject is the one from the record passed in, which shows that the failure ending was
    // built from that record.
    const Json expected{{"message", c.message}, {"ok", false}, {"subject", "a.mov"}};
    EXPECT_EQ(s.app.events().back().payload, expected);
    EXPECT_EQ(*common::parse_json(s.text(s.dir / "result.json")), expected);
  }
}

TEST(RunJob, AFailureEndingThatThrowsStillEndsTheProcess) {
  Story s;
  // The runner's exception makes the frame ask for a failure ending, and that call throws as well.
  // No ending exists then, so no event can be sent, but both waits and the exit still have to
  // happen.
  const Job<Record> job{[](Record, JobContext&) { throw std::runtime_error("first"); },
                        [](const Record&, const std::string&) -> JobEnding { throw std::runtime_error("second"); }};
  run_job(job, "clone", Record{}, s.context);
  EXPECT_TRUE(s.app.events().empty());  // nothing left to say, but no hang either
  EXPECT_EQ(s.app.sleeps(), (Sleeps{milliseconds(1000), milliseconds(3000)}));
  EXPECT_EQ(s.app.exit_code(), 0);
}

TEST(MissingJob, FailsWithTheInternalDocumentWhereThePlugInLooks) {
  struct Transcription {
    std::string status_path;
    std::string result_path;
  };
  Story s;
  const auto status = s.dir / "new" / "folder" / "status.json";
  // The member pointer picks the field that holds the path of the failure document. Here it is
  // status_path, so the document goes there and result_path stays unused.
  run_job(missing_job(&Transcription::status_path, "upload:done"), "transcription",
          Transcription{status.string(), (s.dir / "result.json").string()}, s.context);
  const Json expected{{"error_code", "internal_error"},
                      {"message", "transcription is not available in this build"},
                      {"ok", false},
                      {"status", "error"}};
  EXPECT_EQ(*common::parse_json(s.text(status)), expected);  // folders created
  // The record names this path too, so its absence shows that the chosen field alone decides where
  // the document goes.
  EXPECT_FALSE(std::filesystem::exists(s.dir / "result.json"));
  EXPECT_EQ(s.event_names(), std::vector<std::string>{"upload:done"});
  EXPECT_EQ(s.app.events().front().payload, expected);
  EXPECT_EQ(s.app.sleeps(), (Sleeps{milliseconds(1000), milliseconds(3000)}));
}

}  // namespace
}  // namespace tolvo::helper::jobs
