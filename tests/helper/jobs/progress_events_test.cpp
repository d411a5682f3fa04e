// The progress events the job windows listen for: each job's payload as the
// page receives it, byte for byte, and the event it travels in.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "helper/src/jobs/progress_events.h"
#include "platform/shell/recording_app.h"

namespace tolvo::helper::jobs {
namespace {

using common::Json;

// Both install and transcode report bytes_sent as the percentage rounded to a whole number out of
// a total of 100, next to the percentage itself. The same inputs therefore run through both
// payloads.
TEST(ProgressEvents, RoundAndClampThePercentage) {
  struct Case {
    double percentage;
    std::uint64_t bytes_sent;
    // A Json and not a double, because a percentage that is not a number is sent as null.
    Json percent;
  };
  // 2.5 gives 3, so halves round up and not to the even neighbour. 101 is cut to 100 and -5 is
  // raised to 0 before either field is filled, and NaN gives null with 0 bytes.
  const Case cases[] = {{99.5, 100, 99.5}, {0.4, 0, 0.4}, {2.5, 3, 2.5},
                        {101, 100, 100.0}, {-5, 0, 0.0},  {std::nan(""), 0, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percentage);
    const Json install = install_progress_payload("Installing FFmpeg", c.percentage);
    EXPECT_EQ(install, (Json{{"bytes_sent", c.bytes_sent},
                             {"kind", "install"},
                             {"percent", c.percent},
                             {"step", "Installing FFmpeg"},
                             {"total", 100}}));
    const Json transcode = transcode_progress_payload("25", "1.0x", c.percentage);
    // Just the two computed fields are compared here; the speed and frame rate are texts passed
    // through, and the exact text below covers them.
    EXPECT_EQ(transcode["bytes_sent"], c.bytes_sent);
    EXPECT_EQ(transcode["percent"], c.percent);
  }
  // Compared as text because the form of the number matters: percent is written as 12.0 even when
  // a whole number is passed in, while bytes_sent is written as 12.
  EXPECT_EQ(common::dump_compact(install_progress_payload("Preparing install", 12)),
            R"({"bytes_sent":12,"kind":"install","percent":12.0,"step":"Preparing install","total":100})");
  EXPECT_EQ(common::dump_compact(transcode_progress_payload("0", "0x", 0)),
            R"({"bytes_sent":0,"fps":"0","kind":"transcode","percent":0.0,"speed":"0x","total":100})");
}

// Makes a progress payload only when asked to, as the real shell does once
// the main thread gets to it: by then the job has moved on.
class DeferringApp : public platform::shell::RecordingApp {
 public:
  // Keeps the function without calling it. The event name is copied into a string, since a
  // string_view may point at text that is gone by the time of delivery.
  void emit_progress(std::string_view event, std::function<Json()> payload) override {
    pending_.emplace_back(std::string(event), std::move(payload));
  }
  [[nodiscard]] std::size_t pending() const { return pending_.size(); }
  // Builds the payloads after the emitting function has returned. A payload function that held
  // references to that function's arguments or locals would read dead objects here, so it has to
  // own its values.
  void deliver() {
    for (auto& [event, payload] : pending_) emit(event, payload());
    // Emptied after delivery, so a second call would not send the same events again.
    pending_.clear();
  }

 private:
  std::vector<std::pair<std::string, std::function<Json()>>> pending_;
};

// Every shape as it is sent, including the edges where the shapes differ: a
// total of 0 (the upload has no percentage, the download says 0), more bytes
// than the total, and percentages outside 0..100. The transfers' per-chunk
// events are made late, from what they own.
TEST(ProgressEvents, EachJobSendsItsOwnShape) {
  // NaN and infinity take different ways out: NaN becomes null in the transcode payload, while
  // infinity is clamped to 100.0 in the transcribe payload.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(JobContext&)> emit;
    const char* event;
    // True for events sent through emit_progress(), whose payload is built later; false for those
    // sent at once through emit().
    bool deferred;
    const char* payload;
  };
  // Transfers are not clamped: 2000 of 1000 bytes is 200.0. Install, transcode and transcribe stay
  // within 0 to 100, so -1 becomes 0.0. An upload of 4096 out of 10000 bytes is 40.96.
  const Case cases[] = {
      {"upload", [](JobContext& c) { emit_upload_progress(c, 4096, 10000); }, "upload:progress", true,
       R"({"bytes_sent":4096,"percent":40.96,"total":10000})"},
      {"upload of a declared size 0", [](JobContext& c) { emit_upload_progress(c, 4096, 0); }, "upload:progress", true,
       R"({"bytes_sent":4096,"percent":null,"total":0})"},
      {"download", [](JobContext& c) { emit_download_progress(c, 500, 1000); }, "upload:progress", true,
       R"({"bytes_sent":500,"percent":50.0,"total":1000})"},
      {"download past its total", [](JobContext& c) { emit_download_progress(c, 2000, 1000); }, "upload:progress", true,
       R"({"bytes_sent":2000,"percent":200.0,"total":1000})"},
      {"download without a total", [](JobContext& c) { emit_download_progress(c, 7, 0); }, "upload:progress", true,
       R"({"bytes_sent":7,"percent":0.0,"total":0})"},
      {"install", [](JobContext& c) { emit_install_progress(c, "Installing ffmpeg via Homebrew", 12); },
       "upload:progress", false,
       R"({"bytes_sent":12,"kind":"install","percent":12.0,"step":"Installing ffmpeg via Homebrew","total":100})"},
      {"transcode", [](JobContext& c) { emit_transcode_progress(c, "24.5", "2.01x", 99.5); }, "upload:progress", false,
       R"({"bytes_sent":100,"fps":"24.5","kind":"transcode","percent":99.5,"speed":"2.01x","total":100})"},
      {"transcode without a percentage", [](JobContext& c) { emit_transcode_progress(c, "0", "0x", kNaN); },
       "upload:progress", false,
       R"({"bytes_sent":0,"fps":"0","kind":"transcode","percent":null,"speed":"0x","total":100})"},
      {"transcribe", [](JobContext& c) { emit_transcribe_progress(c, "j-1", "transcribing", "de", 45.5); },
       "upload:progress", false,
       R"({"job_id":"j-1","kind":"transcribe","language_detected":"de","percent":45.5,"stage":"transcribing"})"},
      {"transcribe before whisper reports",
       [](JobContext& c) { emit_transcribe_progress(c, "j-1", "starting", std::nullopt, -1); }, "upload:progress",
       false, R"({"job_id":"j-1","kind":"transcribe","language_detected":null,"percent":0.0,"stage":"starting"})"},
      {"transcribe past 100", [](JobContext& c) { emit_transcribe_progress(c, "j", "finalizing", "en", kInfinity); },
       "upload:progress", false,
       R"({"job_id":"j","kind":"transcribe","language_detected":"en","percent":100.0,"stage":"finalizing"})"},
      {"batch copy",
       [](JobContext& c) {
         // The batch copy sends counts and no percentage, so there is nothing to divide and no
         // special case for a total of 0.
         emit_copy_progress(c, {.bytes_done = 4096,
                                .bytes_total = 9000,
                                .current_file = "b.txt",
                                .files_done = 1,
                                .files_total = 3,
                                .method = std::string("upload"),
                                .server_side_copies = 0});
       },
       "copy:progress", true,
       R"({"bytes_done":4096,"bytes_total":9000,"current_file":"b.txt","files_done":1,"files_total":3,)"
       R"("method":"upload","server_side_copies":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the context that is built on it, so it outlives the context.
    DeferringApp app;
    const auto dialogs = platform::dialogs::make_unavailable_dialogs();
    JobContext context(app, common::CancelToken(), *dialogs);
    c.emit(context);
    // Checked before delivery, the one moment at which a deferred event can be told from an
    // immediate one.
    EXPECT_EQ(app.pending(), c.deferred ? 1u : 0u);
    // Does nothing for the immediate events, which are recorded already, so the checks below fit
    // both kinds.
    app.deliver();
    const auto events = app.events();
    // Stops the test on a wrong count, because the next lines read events[0].
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, c.event);
    // Text and not JSON values are compared, so key order and number format count as well.
    EXPECT_EQ(common::dump_compact(events[0].payload), c.payload);
  }
}

}  // namespace
}  // namespace tolvo::helper::jobs
