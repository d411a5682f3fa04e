// The single and advanced transcodes on real ffmpeg: status-document
// sequence, final documents, events, cleanup and cancellation.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <stdexcept>

#include "helper/src/media/media_jobs.h"
#include "helper/src/media/transcode_job.h"
#include "tests/support/media/media_test_support.h"

namespace tolvo::helper::media {
namespace {

using records::AdvancedOutputSpec;
using records::AdvancedTranscodeArgs;
using records::InstallFfmpegToolsArgs;
using records::TranscodeArgs;

using namespace std::chrono_literals;
using common::Json;
using test::media::Clip;
using test::media::read_json;
using test::media::read_text;
using test::media::TempDir;
using test::media::write_text;
namespace fs = std::filesystem;

// Lets a test compare the shape of a document without its values. Missing and extra keys both
// show.
std::set<std::string> keys_of(const Json& doc) {
  std::set<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.insert(k);
  return keys;
}

// The keys shared by the final documents of runs that get as far as FFmpeg or are refused before
// it. Tests add the keys of their own outcome through with(). A run whose FFmpeg cannot be
// launched has a smaller document, compared in full in ProbeAndLaunchFailures.
const std::set<std::string> kFinalKeys{"job_id", "input_path", "metadata", "ok", "output_path", "probe_ok",
                                       "result_path", "status", "status_path", "total_duration_ms", "total_frames"};

// Takes the set by value, so adding keys leaves the caller's set, such as kFinalKeys, unchanged.
std::set<std::string> with(std::set<std::string> keys, std::initializer_list<const char*> more) {
  keys.insert(more.begin(), more.end());
  return keys;
}

// Runs transcodes on a small generated clip and keeps a copy of the status document at each
// progress event. A test builds its arguments with single() or advanced(), runs the job on
// context_, then checks statuses_ for the course of the run and final_document() for its end.
// Tests steer a run from inside through on_progress_, which is called synchronously after each
// snapshot, for example to cancel at a known block.
class TranscodeJob : public testing::Test {
 protected:
  void SetUp() override {
    test::media::detach_stdin();
    input_ = (dir_ / "input.mp4").string();
    // The expected values in the tests rest on this clip: 2000 ms and 50 frames.
    test::media::make_clip(Clip::kMp4Black, input_);
    // Every progress event follows a status write: the snapshot taken here is
    // the status document the plug-in could read at that moment.
    app_.on_event = [this](const std::string& event, const Json&) {
      // The done event is left out, so statuses_ holds only what was written while the job was
      // under way.
      if (event != "upload:progress") return;
      statuses_.push_back(read_json(status_path()));
      // The argument is the number of snapshots so far: 1 is the status written before FFmpeg
      // starts, 2 the first block from a running FFmpeg.
      if (on_progress_) on_progress_(statuses_.size());
    };
  }

  // SetUp does not create the docs folder; the job has to make it.
  std::string status_path() const { return (dir_ / "docs/status.json").string(); }
  std::string result_path() const { return (dir_ / "docs/result.json").string(); }
  std::string out(const std::string& name) const { return (dir_ / name).string(); }

  // Leaves the program paths and argument files unset, so a test sets only what it is about.
  TranscodeArgs single(std::vector<std::string> ffmpeg_args, std::string output) {
    TranscodeArgs a;
    a.job_id = "job-7";
    a.input_path = input_;
    a.output_path = std::move(output);
    a.ffmpeg_args = std::move(ffmpeg_args);
    a.tape_name = "TAPE";
    a.master_clip_name = "MASTER";
    a.status_path = status_path();
    a.result_path = result_path();
    return a;
  }

  // No global arguments are set, so there is no "-y" unless the test adds one. The single form has
  // it built in.
  AdvancedTranscodeArgs advanced(std::vector<std::string> inputs, std::vector<AdvancedOutputSpec> outputs) {
    AdvancedTranscodeArgs a;
    a.job_id = "adv-1";
    a.inputs = std::move(inputs);
    a.outputs = std::move(outputs);
    a.status_path = status_path();
    a.result_path = result_path();
    return a;
  }

  // The final document: the same in both files and in the done event.
  Json final_document() {
    // Usable only after runs that used the fixture's own paths and app_, and that could write both
    // files.
    const Json doc = read_json(status_path());
    EXPECT_EQ(read_json(result_path()), doc);
    const auto events = app_.events();
    EXPECT_FALSE(events.empty());
    // EXPECT does not stop the function, and back() on an empty vector is undefined.
    if (!events.empty()) {
      EXPECT_EQ(events.back().event, "upload:done");
      EXPECT_EQ(events.back().payload, doc);
    }
    return doc;
  }

  std::vector<std::chrono::milliseconds> sleeps() const { return app_.sleeps(); }

  TempDir dir_;
  TempDir home_;
  test::media::ScopedEnv home_env_{"HOME", home_.path().string()};
  std::string input_;
  test::media::SnoopingApp app_;
  std::vector<Json> statuses_;
  std::function<void(std::size_t)> on_progress_;
  common::CancelToken token_;
  std::unique_ptr<platform::dialogs::Dialogs> dialogs_ = platform::dialogs::make_scripted_dialogs("/dev/null");
  // Built from app_, token_ and *dialogs_, so it has to be declared after them.
  jobs::JobContext context_{app_, token_, *dialogs_};
};

TEST_F(TranscodeJob, SucceedsWithAStatusForEveryProgressBlock) {
  const fs::path args_file = dir_ / "args.json";
  write_text(args_file, "{}");
  // Arguments are trimmed and blank ones dropped before they reach FFmpeg, which would otherwise
  // take an empty string for an output name.
  TranscodeArgs args = single({"  -c:v ", "mpeg4", "", "   ", "-q:v", "5"}, out("out.mkv"));
  // Both fields name the same file, so the job must cope with finding it already deleted the
  // second time.
  args.args_path = args_file.string();
  args.argument_file = args_file.string();
  run_transcode_mode(args, context_);

  EXPECT_FALSE(fs::exists(args_file));
  // An ASSERT, because the code below reads the first and last snapshots. Two is the least
  // possible: the one before FFmpeg starts and one progress block.
  ASSERT_GE(statuses_.size(), 2u);
  EXPECT_EQ(statuses_.front(), (Json{{"fps", "0"},
                                     {"input_path", input_},
                                     {"job_id", "job-7"},
                                     {"ok", true},
                                     {"output_path", out("out.mkv")},
                                     {"probe_ok", true},
                                     {"progress", "0.000"},
                                     {"result_path", result_path()},
                                     {"speed", "0x"},
                                     {"status", "running"},
                                     {"status_path", status_path()},
                                     {"total_duration_ms", 2000},
                                     {"total_frames", 50.0}}));
  // The JSON comparison above treats 50 and 50.0 as equal; only the written text shows that the
  // number stays a floating-point one.
  EXPECT_EQ(common::dump_compact(statuses_.front()["total_frames"]), "50.0");
  double last = 0;
  for (std::size_t i = 1; i < statuses_.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& s = statuses_[i];
    // Frame and output time come from FFmpeg's progress blocks, so the first status, written
    // before any block, lacks them.
    EXPECT_EQ(keys_of(s), with(keys_of(statuses_.front()), {"frame", "out_time"}));
    // Only the last snapshot is "finalizing". With three snapshots, index 1 must be "running" and
    // index 2, where 2 + 1 equals the size, "finalizing".
    EXPECT_EQ(s["status"], i + 1 == statuses_.size() ? "finalizing" : "running");
    const double p = std::stod(s["progress"].get<std::string>());
    // Progress is written as text with three decimals, so it is converted before comparing. It may
    // stand still but not fall.
    EXPECT_GE(p, last);
    last = p;
  }
  EXPECT_EQ(statuses_.back()["progress"], "100.000");
  EXPECT_EQ(statuses_.back()["frame"], "50");

  const Json done = final_document();
  // "frame" and "out_time" were in the running statuses but are gone from the final document.
  EXPECT_EQ(keys_of(done), with(kFinalKeys, {"exit_code", "fps", "progress", "speed"}));
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["exit_code"], 0);
  EXPECT_EQ(done["progress"], "100.000");
  // The metadata is the complete probe of the input, not of the output.
  EXPECT_EQ(done["metadata"], test::media::probe(input_));
  EXPECT_EQ(test::media::probe(out("out.mkv"))["streams"][0]["codec_name"], "mpeg4");

  // One progress event per status write, the first at 0 before FFmpeg starts.
  const auto events = app_.events();
  // One more than the snapshots: the done event at the end.
  ASSERT_EQ(events.size(), statuses_.size() + 1);
  EXPECT_EQ(events.front().payload,
            (Json{{"bytes_sent", 0}, {"fps", "0"}, {"kind", "transcode"}, {"percent", 0.0}, {"speed", "0x"},
                  {"total", 100}}));
  // The second to last event is the final progress event, since the last one is "upload:done".
  EXPECT_EQ(events[events.size() - 2].payload["percent"], 100.0);
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{1000ms, 600ms}));
  EXPECT_EQ(app_.exit_code(), 0);
}

TEST_F(TranscodeJob, AFailedRunReportsExitCodeAndStderrAndRemovesOnlyItsOwnOutput) {
  // The ivf muxer refuses H.264 after the output file was created.
  run_transcode_mode(single({"-c:v", "copy", "-f", "ivf"}, out("out.ivf")), context_);
  const Json doc = final_document();
  // The progress fields of a successful run are absent here; the cleanup list and FFmpeg's error
  // text take their place.
  EXPECT_EQ(keys_of(doc), with(kFinalKeys, {"cleaned_output_paths", "exit_code", "message", "stderr_preview"}));
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["status"], "error");
  EXPECT_EQ(doc["message"], "FFmpeg exited with non-zero status");
  EXPECT_EQ(doc["exit_code"], 1);
  EXPECT_NE(doc["stderr_preview"].get<std::string>().find("only VP8, VP9 and AV1"), std::string::npos) << doc;
  EXPECT_EQ(doc["cleaned_output_paths"], Json::array({out("out.ivf")}));
  EXPECT_FALSE(fs::exists(out("out.ivf")));
  // The second pause is 3000 ms for a run that did not succeed, against 600 ms after a success.
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{1000ms, 3000ms}));
}

TEST_F(TranscodeJob, NeverWritesOverAnInputUnderAnySpelling) {
  const std::string input_bytes = read_text(input_);
  fs::create_symlink(input_, out("link.mp4"));
  // A hard link has no target to resolve, and its path differs from the input's in any spelling.
  // Only comparing the files themselves finds it.
  fs::create_hard_link(input_, out("hard.mp4"));
  // Needed for "sub/../input.mp4" below: the system resolves it only if the folder exists.
  fs::create_directory(dir_ / "sub");
  {
    // "-y" would let ffmpeg truncate the input it is about to read whenever
    // the output names it in other words; ffmpeg itself catches only the
    // identical text. The job refuses before anything is written.
    const std::string aliases[] = {
        input_,          (dir_ / "." / "input.mp4").string(), out("sub/../input.mp4"), out("link.mp4"), out("hard.mp4"),
        "file:" + input_};
    // Each alias reaches the same file by another way: the same text, a "." step, a ".." step, a
    // symbolic link, a hard link and the "file:" prefix. The message must repeat the output as the
    // caller wrote it.
    for (const auto& output : aliases) {
      SCOPED_TRACE(output);
      statuses_.clear();
      run_transcode_mode(single({"-c:v", "mpeg4"}, output), context_);
      const Json doc = final_document();
      // The refusal still gives the full final document, with no exit code and no cleanup list
      // because FFmpeg did not run.
      EXPECT_EQ(keys_of(doc), with(kFinalKeys, {"message"}));
      EXPECT_EQ(doc["status"], "error");
      EXPECT_EQ(doc["message"], "output " + output + " is the same file as input " + input_);
      EXPECT_TRUE(statuses_.empty()) << "no status before the refusal";
      EXPECT_EQ(read_text(input_), input_bytes);
    }
  }
  // A status or result path that is the input: the document goes only where
  // it may, and the done event still tells the page.
  const struct {
    std::string status, result, message, written;
  } documents[] = {
      {input_, result_path(), "status_path " + input_ + " is the same file as input " + input_, result_path()},
      {status_path(), out("link.mp4"), "result_path " + out("link.mp4") + " is the same file as input " + input_,
       status_path()},
  };
  for (const auto& d : documents) {
    SCOPED_TRACE(d.message);
    // Clears the documents of the previous run, so the one read below can only come from this run.
    fs::remove_all(dir_ / "docs");
    TranscodeArgs args = single({"-c:v", "mpeg4"}, out("never.mkv"));
    args.status_path = d.status;
    args.result_path = d.result;
    run_transcode_mode(args, context_);
    EXPECT_EQ(read_text(input_), input_bytes);
    // final_document() cannot be used here: one of the two paths is the input, so only the other
    // file holds a document.
    const Json doc = read_json(d.written);
    EXPECT_EQ(doc["status"], "error");
    EXPECT_EQ(doc["message"], d.message);
    EXPECT_EQ(app_.events().back().payload, doc);
    EXPECT_FALSE(fs::exists(out("never.mkv")));
  }
}

TEST_F(TranscodeJob, AFailedRunKeepsTheOutputTheUserHadAndASuccessReplacesIt) {
  // Lists the dot files directly in dir_, where a temporary output beside the real one would be
  // left. Subfolders are not searched.
  const auto hidden_files = [this] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().starts_with(".")) names.push_back(e.path().filename().string());
    }
    return names;
  };
  {
    SCOPED_TRACE("failed: the older file keeps its bytes, and nothing is removed");
    // A real clip of another kind, so a changed byte shows in the comparison with `before`.
    test::media::make_clip(Clip::kMkvSmptebars, out("existing.mkv"));
    const std::string before = read_text(out("existing.mkv"));
    // The ivf muxer refuses H.264 once the output is open.
    run_transcode_mode(single({"-c:v", "copy", "-f", "ivf"}, out("existing.mkv")), context_);
    const Json doc = final_document();
    EXPECT_EQ(doc["exit_code"], 1);
    // The file was there before the run, so it is not the job's to remove and must not be listed
    // as removed.
    EXPECT_FALSE(doc.contains("cleaned_output_paths")) << doc;
    EXPECT_EQ(read_text(out("existing.mkv")), before);
    EXPECT_EQ(hidden_files(), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("done: replaced as -y asks, its mode kept; through a link, the file it names");
    // 0640 is unlike the mode a new file usually gets, so the check below shows that the
    // replacement takes over the old file's mode.
    write_text(out("older.mkv"), "an older file", fs::perms(0640));
    fs::create_directory(dir_ / "finals");
    write_text(dir_ / "finals/target.mkv", "an older file");
    fs::create_symlink(dir_ / "finals/target.mkv", out("link.mkv"));
    // The second output combines two indirections: the "file:" prefix and a symbolic link to a
    // file in another folder.
    for (const std::string& output : {out("older.mkv"), "file:" + out("link.mkv")}) {
      SCOPED_TRACE(output);
      run_transcode_mode(single({"-c:v", "mpeg4"}, output), context_);
      EXPECT_EQ(final_document()["status"], "done");
    }
    EXPECT_EQ(test::media::probe(out("older.mkv"))["streams"][0]["codec_name"], "mpeg4");
    EXPECT_EQ(test::media::mode_of(out("older.mkv")), 0640u);
    // Replacing the link itself would also give a playable output but leave the user's real file
    // old. The link must stay and its target change.
    EXPECT_TRUE(fs::is_symlink(out("link.mkv")));
    EXPECT_EQ(test::media::probe(dir_ / "finals/target.mkv")["streams"][0]["codec_name"], "mpeg4");
    EXPECT_EQ(hidden_files(), std::vector<std::string>{});
  }
}

TEST_F(TranscodeJob, AnOutputThatIsNoFileIsRefused) {
  struct Case {
    const char* output;
    const char* protocol;
  };
  // The "concat:" case names what look like local files, yet the prefix still makes it a protocol
  // and not a file name.
  const Case cases[] = {{"pipe:1", "pipe"}, {"http://127.0.0.1:9/out.mkv", "http"}, {"concat:a.mkv|b.mkv", "concat"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    statuses_.clear();
    run_transcode_mode(single({"-c:v", "mpeg4", "-f", "matroska"}, c.output), context_);
    const Json doc = final_document();
    EXPECT_EQ(doc["status"], "error");
    EXPECT_EQ(doc["message"],
              std::string("output ") + c.output + " is not a local file (protocol \"" + c.protocol + ":\")");
    EXPECT_TRUE(statuses_.empty()) << "refused before FFmpeg starts";
  }
  // "file:" names a local file, as it does to FFmpeg.
  run_advanced_transcode_mode(advanced({"file:" + input_}, {{"file:" + out("named.mkv"), {"-c:v", "mpeg4"}}}),
                              context_);
  EXPECT_EQ(final_document()["status"], "done");
  EXPECT_EQ(test::media::probe(out("named.mkv"))["streams"][0]["codec_name"], "mpeg4");
}

TEST_F(TranscodeJob, InputsThatAreNoRegularFileAreRefusedAtOnce) {
  // Opening a FIFO for reading waits until something opens it for writing, so a job that tried to
  // read this input could hang. The refusal has to come before any open.
  const test::media::Fifo fifo(dir_ / "live.mp4");
  fs::create_directory(dir_ / "folder.mp4");
  // Holds for both kinds of job. The input is repeated as the caller wrote it, "file:" included,
  // and probe_ok stays false.
  const auto refused = [&](const std::string& input) {
    const Json doc = final_document();
    EXPECT_EQ(doc["status"], "error");
    EXPECT_EQ(doc["message"], "input " + input + " is not a regular file");
    EXPECT_EQ(doc["probe_ok"], false);
    EXPECT_TRUE(statuses_.empty());
    EXPECT_FALSE(fs::exists(out("out.mkv")));
  };
  for (const std::string& input : {fifo.str(), out("folder.mp4")}) {
    SCOPED_TRACE(input);
    statuses_.clear();
    TranscodeArgs args = single({"-c:v", "mpeg4"}, out("out.mkv"));
    args.input_path = input;
    test::media::run_releasing(fifo, [&] { run_transcode_mode(args, context_); });
    refused(input);
  }
  {
    SCOPED_TRACE("advanced: any input");
    statuses_.clear();
    test::media::run_releasing(fifo, [&] {
      // The first input is good and the second is the FIFO, so checking only the first would miss
      // it.
      run_advanced_transcode_mode(advanced({input_, "file:" + fifo.str()}, {{out("out.mkv"), {}}}), context_);
    });
    refused("file:" + fifo.str());
  }
}

TEST_F(TranscodeJob, TheLongestLegalNamesAreWritten) {
  // 255 bytes each: a temporary sibling named after them would not fit.
  TranscodeArgs args = single({"-c:v", "mpeg4"}, out(std::string(251, 'o') + ".mkv"));
  // 250 letters and ".json" make 255 bytes, as do 251 letters and ".mkv" for the output.
  args.status_path = (dir_ / "docs" / (std::string(250, 's') + ".json")).string();
  args.result_path = (dir_ / "docs" / (std::string(250, 'r') + ".json")).string();
  // With an older file present the job must replace it, which is the case where a temporary file
  // beside it would be needed.
  write_text(args.output_path, "an older file");
  run_transcode_mode(args, context_);
  // Read from the argument paths, because final_document() looks at the fixture's own paths.
  const Json doc = read_json(args.result_path);
  EXPECT_EQ(doc["status"], "done") << doc;
  EXPECT_EQ(read_json(args.status_path), doc);
  EXPECT_EQ(test::media::probe(args.output_path)["streams"][0]["codec_name"], "mpeg4");
}

TEST_F(TranscodeJob, CancellingKillsFfmpegAndRemovesThePartialOutput) {
  on_progress_ = [this](std::size_t n) {
    // The first snapshot is taken before FFmpeg starts, so cancelling at 1 would not test a
    // running process.
    if (n == 2) token_.cancel();  // after the first block from a running FFmpeg
  };
  run_transcode_mode(single({"-vf", "realtime", "-c:v", "mpeg4"}, out("out.mkv")), context_);
  // No block after the cancel: FFmpeg, playing the 2 s clip in real time, was
  // stopped well before its end.
  ASSERT_EQ(statuses_.size(), 2u);
  EXPECT_NE(statuses_.back()["progress"], "100.000");
  const Json doc = final_document();
  // No exit code: a cancelled run is not reported as a failure of FFmpeg.
  EXPECT_EQ(keys_of(doc), with(kFinalKeys, {"cleaned_output_paths", "message"}));
  EXPECT_EQ(doc["status"], "cancelled");
  EXPECT_EQ(doc["message"], "cancelled");
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["cleaned_output_paths"], Json::array({out("out.mkv")}));
  EXPECT_FALSE(fs::exists(out("out.mkv")));
  // Children that were killed but not yet waited for would still belong to this process, so the
  // list must be empty once the job returns.
  EXPECT_TRUE(test::media::child_pids().empty());
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{1000ms, 3000ms}));
}

TEST_F(TranscodeJob, ACancelAfterTheLastBlockStillCounts) {
  on_progress_ = [this](std::size_t) {
    // At "finalizing" FFmpeg has reported its last block. The job must look at the token once more
    // after that, and the finished output is then removed like a partial one.
    if (statuses_.back()["status"] == "finalizing") token_.cancel();
  };
  run_transcode_mode(single({"-c:v", "mpeg4"}, out("out.mkv")), context_);
  const Json doc = final_document();
  EXPECT_EQ(doc["status"], "cancelled");
  EXPECT_FALSE(fs::exists(out("out.mkv")));
}

TEST_F(TranscodeJob, AKillFromOutsideGivesExitCodeMinusOne) {
  on_progress_ = [](std::size_t n) {
    // Acts once, at the first block, when FFmpeg is known to be running.
    if (n != 2) return;
    // The token stays untouched, so the job sees a process that died by a signal, not a cancel.
    // Such a process has no exit code of its own, and the document gives -1.
    for (pid_t pid : test::media::child_pids()) kill(pid, SIGKILL);
  };
  run_transcode_mode(single({"-vf", "realtime", "-c:v", "mpeg4"}, out("out.mkv")), context_);
  const Json doc = final_document();
  EXPECT_EQ(doc["status"], "error");
  EXPECT_EQ(doc["exit_code"], -1);
  EXPECT_EQ(doc["message"], "FFmpeg exited with non-zero status");
  EXPECT_EQ(doc["cleaned_output_paths"], Json::array({out("out.mkv")}));
}

TEST_F(TranscodeJob, ProbeAndLaunchFailures) {
  {
    SCOPED_TRACE("probe fails, FFmpeg succeeds");
    TranscodeArgs args = single({"-c:v", "mpeg4"}, out("a.mkv"));
    args.ffprobe_path = "/nonexistent/ffprobe";
    run_transcode_mode(args, context_);
    // Without a probe there is no total length to measure against, so the progress stays at zero
    // even in the last snapshot. Only the final document sets it to 100.000.
    for (const auto& s : statuses_) EXPECT_EQ(s["progress"], "0.000");
    const Json doc = final_document();
    EXPECT_EQ(doc["status"], "done");
    EXPECT_EQ(doc["progress"], "100.000");
    EXPECT_EQ(doc["probe_ok"], false);
    // The probe fields are present with a null value rather than left out, so the shape of the
    // document does not depend on the probe.
    EXPECT_EQ(doc["metadata"], nullptr);
    EXPECT_EQ(doc["total_frames"], nullptr);
    EXPECT_EQ(doc["total_duration_ms"], nullptr);
  }
  {
    SCOPED_TRACE("unreadable input");
    TranscodeArgs args = single({}, out("b.mkv"));
    // A missing input is not refused beforehand as a FIFO or folder is: FFmpeg runs, and its own
    // error text reaches the document.
    args.input_path = out("missing.mp4");
    run_transcode_mode(args, context_);
    const Json doc = read_json(result_path());
    EXPECT_EQ(doc["status"], "error");
    EXPECT_EQ(doc["probe_ok"], false);
    EXPECT_EQ(doc["metadata"], nullptr);
    EXPECT_EQ(doc["total_frames"], nullptr);
    EXPECT_NE(doc["stderr_preview"].get<std::string>().find("No such file or directory"), std::string::npos);
    // FFmpeg stopped before it created an output, so there was nothing to remove.
    EXPECT_FALSE(doc.contains("cleaned_output_paths"));
  }
  {
    SCOPED_TRACE("FFmpeg cannot start");
    // An app of its own, so its events and pauses can be compared exactly without those of the two
    // runs above.
    test::media::SnoopingApp app;
    std::vector<std::string> seen;
    app.on_event = [&](const std::string& event, const Json&) {
      // Records the status on disk for a progress event and the event's name otherwise, which puts
      // both in one sequence.
      seen.push_back(event == "upload:progress" ? read_json(status_path())["status"].get<std::string>() : event);
    };
    TranscodeArgs args = single({}, out("c.mkv"));
    // The blanks around the program path are trimmed: the launch fails because the file is
    // missing.
    args.ffmpeg_path = " /nonexistent/ffmpeg ";
    jobs::JobContext context(app, token_, *dialogs_);
    run_transcode_mode(args, context);
    EXPECT_EQ(seen, (std::vector<std::string>{"running", "upload:done"}));
    const Json doc = read_json(status_path());
    // The whole document is compared: when FFmpeg cannot be launched there are no probe, input or
    // output fields.
    EXPECT_EQ(doc, (Json{{"job_id", "job-7"},
                         {"message", "launch FFmpeg failed: No such file or directory"},
                         {"ok", false},
                         {"result_path", result_path()},
                         {"status", "error"},
                         {"status_path", status_path()}}));
    EXPECT_EQ(read_json(result_path()), doc);
    EXPECT_EQ(app.events().back().payload, doc);
    EXPECT_EQ(app.sleeps(), (std::vector<std::chrono::milliseconds>{1000ms, 3000ms}));
  }
}

TEST_F(TranscodeJob, AdvancedRunWithTwoOutputsAndAFilterGraph) {
  const std::string tone = out("tone.wav");
  test::media::make_clip(Clip::kWavSine, tone);
  // The first output takes the filter's result [v], the second the audio of the second input.
  // Success therefore needs both inputs, the graph and each output's own arguments in their right
  // places.
  AdvancedTranscodeArgs args = advanced(
      {input_, tone}, {{out("small.mkv"), {" -map", "[v]", " ", "-c:v", "mpeg4"}}, {out("audio.wav"), {"-map", "1:a"}}});
  // The blank entry is dropped and " warning " trimmed, as with the output arguments.
  args.global_args = {"  ", "-loglevel", " warning "};
  args.filter_complex = "  [0:v]scale=32:24[v]  ";  // surrounding blanks pass through
  run_advanced_transcode_mode(args, context_);

  ASSERT_FALSE(statuses_.empty());
  for (const auto& s : statuses_) {
    EXPECT_EQ(s["display_name"], "2 outputs");
    EXPECT_EQ(s["output_paths"], Json::array({out("small.mkv"), out("audio.wav")}));
  }
  const Json doc = final_document();
  EXPECT_EQ(keys_of(doc), with(kFinalKeys, {"display_name", "exit_code", "fps", "output_paths", "progress", "speed"}));
  EXPECT_EQ(doc["status"], "done");
  // The single-path fields hold the first input and the first output; the full list is in
  // output_paths.
  EXPECT_EQ(doc["input_path"], input_);
  EXPECT_EQ(doc["output_path"], out("small.mkv"));
  // The width comes from scale=32:24, so it proves that the filter graph was applied.
  EXPECT_EQ(test::media::probe(out("small.mkv"))["streams"][0]["width"], 32);
  EXPECT_EQ(test::media::probe(out("audio.wav"))["streams"][0]["codec_name"], "pcm_s16le");
}

TEST_F(TranscodeJob, AdvancedCancelRemovesEveryNewOutput) {
  on_progress_ = [this](std::size_t n) {
    if (n == 2) token_.cancel();
  };
  // The "realtime" filter in the first output slows the whole run, so the cancel arrives while
  // both outputs are unfinished.
  AdvancedTranscodeArgs args =
      advanced({input_}, {{out("one.mkv"), {"-vf", "realtime", "-c:v", "mpeg4"}}, {out("two.mkv"), {"-c:v", "mpeg4"}}});
  run_advanced_transcode_mode(args, context_);
  const Json doc = final_document();
  EXPECT_EQ(doc["status"], "cancelled");
  // The removed files are listed in the order of the outputs.
  EXPECT_EQ(doc["cleaned_output_paths"], Json::array({out("one.mkv"), out("two.mkv")}));
  EXPECT_FALSE(fs::exists(out("one.mkv")));
  EXPECT_FALSE(fs::exists(out("two.mkv")));
}

TEST_F(TranscodeJob, AdvancedNeverOverwritesOrDeletesExistingFiles) {
  // Without "-y" ffmpeg creates the first output, then refuses the existing
  // second one and exits 1: only the first is the job's to remove.
  write_text(out("existing.mkv"), "the user's edit");
  const std::string input_bytes = read_text(input_);
  run_advanced_transcode_mode(
      advanced({input_}, {{out("new.mkv"), {"-c:v", "mpeg4"}}, {out("existing.mkv"), {"-c:v", "mpeg4"}}}), context_);
  Json doc = read_json(result_path());
  EXPECT_EQ(doc["status"], "error");
  EXPECT_EQ(doc["exit_code"], 1);
  EXPECT_EQ(doc["cleaned_output_paths"], Json::array({out("new.mkv")}));
  EXPECT_EQ(read_text(out("existing.mkv")), "the user's edit");

  // The caller's own "-y" replaces it, but only once the run has succeeded.
  AdvancedTranscodeArgs overwrite = advanced({input_}, {{out("existing.mkv"), {"-c:v", "copy", "-f", "ivf"}}});
  // Recognised despite the blanks around it, since global arguments are trimmed.
  overwrite.global_args = {" -y "};
  run_advanced_transcode_mode(overwrite, context_);
  EXPECT_EQ(read_json(result_path())["exit_code"], 1);
  // The ivf muxer fails after it has opened its output, so the old contents survive only if the
  // job does not let FFmpeg write straight into the user's file.
  EXPECT_EQ(read_text(out("existing.mkv")), "the user's edit");
  // The same job with arguments that work: the successful run is the one that replaces the file.
  overwrite.outputs[0].args = {"-c:v", "mpeg4"};
  run_advanced_transcode_mode(overwrite, context_);
  EXPECT_EQ(read_json(result_path())["status"], "done");
  EXPECT_EQ(test::media::probe(out("existing.mkv"))["streams"][0]["codec_name"], "mpeg4");

  // Even with the caller's own "-y", an output naming an input is refused.
  AdvancedTranscodeArgs onto_input = advanced({input_}, {{out("./input.mp4"), {"-c", "copy"}}});
  onto_input.global_args = {"-y"};
  run_advanced_transcode_mode(onto_input, context_);
  doc = read_json(result_path());
  EXPECT_EQ(doc["status"], "error");
  EXPECT_EQ(doc["message"], "output " + out("./input.mp4") + " is the same file as input " + input_);
  // The display name is the last part of the path, while the message keeps the "./" that the
  // caller wrote.
  EXPECT_EQ(doc["display_name"], "input.mp4");
  EXPECT_FALSE(doc.contains("cleaned_output_paths")) << doc;
  EXPECT_EQ(read_text(input_), input_bytes);
}

TEST_F(TranscodeJob, AdvancedWithNothingToDo) {
  // With no inputs or outputs the job must still end with a complete document: empty strings for
  // the single paths and an empty list, without reading a first element that is not there.
  run_advanced_transcode_mode(advanced({}, {}), context_);
  const Json doc = read_json(result_path());
  EXPECT_EQ(doc["status"], "error");
  EXPECT_EQ(doc["display_name"], "0 outputs");
  EXPECT_EQ(doc["input_path"], "");
  EXPECT_EQ(doc["output_path"], "");
  EXPECT_EQ(doc["output_paths"], Json::array());
  EXPECT_EQ(doc["probe_ok"], false);
  EXPECT_FALSE(doc.contains("cleaned_output_paths"));
  EXPECT_FALSE(doc.contains("cleanup_errors"));
}

// The three media kinds as the frame ends them when their runner cannot: each
// with its own document shape, where the plug-in looks for it.
TEST_F(TranscodeJob, KindsThatFailOutsideTheirStepsKeepTheirDocumentShape) {
  // The job is taken by value, so the replaced run function affects this copy alone. The exception
  // leaves the runner itself, and run_job has to turn it into a document through the job's own
  // description.
  const auto run_throwing = [this](auto job, std::string_view name, auto record) {
    job.run = [](auto, jobs::JobContext&) { throw std::runtime_error("thread pool exhausted"); };
    jobs::JobContext context(app_, token_, *dialogs_);  // one context per job
    jobs::run_job(job, name, std::move(record), context);
  };
  // Shared by the two transcode kinds; the advanced case changes only the id and the message. The
  // text before the colon in the message is the name given to run_job.
  const Json transcode_error{{"job_id", "job-7"}, {"message", "transcode failed: thread pool exhausted"},
                             {"ok", false},       {"result_path", result_path()},
                             {"status", "error"}, {"status_path", status_path()}};
  {
    SCOPED_TRACE("transcode: at both paths");
    run_throwing(transcode_job(), "transcode", single({}, out("x.mkv")));
    EXPECT_EQ(read_json(status_path()), transcode_error);
    EXPECT_EQ(read_json(result_path()), transcode_error);
    EXPECT_EQ(app_.events().back().payload, transcode_error);
  }
  {
    SCOPED_TRACE("advanced transcode");
    // Without this the documents of the first kind would still be there, and a job that wrote
    // nothing would leave something to read.
    fs::remove_all(dir_ / "docs");
    run_throwing(advanced_transcode_job(), "advanced transcode", advanced({input_}, {}));
    Json expected = transcode_error;
    expected["job_id"] = "adv-1";
    expected["message"] = "advanced transcode failed: thread pool exhausted";
    EXPECT_EQ(read_json(status_path()), expected);
    EXPECT_EQ(read_json(result_path()), expected);
  }
  {
    SCOPED_TRACE("FFmpeg tools install: at the result path");
    fs::remove_all(dir_ / "docs");
    // The mode has blanks and capitals on purpose: the fallback document must hold the normalised
    // "urls" too.
    run_throwing(ffmpeg_tools_job(), "FFmpeg tools install",
                 InstallFfmpegToolsArgs{" URLS ", std::nullopt, std::nullopt, result_path(), std::nullopt});
    EXPECT_EQ(read_json(result_path()), (Json{{"message", "FFmpeg tools install failed: thread pool exhausted"},
                                              {"mode", "urls"},
                                              {"ok", false},
                                              {"result_path", result_path()},
                                              {"status", "error"}}));
    // The install has a result path but no status path, so nothing may appear at the transcodes'
    // location.
    EXPECT_FALSE(fs::exists(status_path()));
  }
  // The replaced runners throw at once, so no progress event may come before the done events.
  for (const auto& e : app_.events()) EXPECT_EQ(e.event, "upload:done");
  // Three failed jobs, each with the 1000 ms and 3000 ms pauses of a failure.
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{1000ms, 3000ms, 1000ms, 3000ms, 1000ms, 3000ms}));
}

TEST(TranscodeCommands, ArgumentOrderTrimmingAndDisplayNames) {
  // Every path in a form the tools read as a local file only.
  TranscodeArgs t;
  // Blanks in a path belong to its name and are kept, unlike those around arguments. The "./" in
  // front keeps a relative name from being read as an option or as a protocol.
  t.input_path = " in.mov";
  t.output_path = "out.mp4 ";
  t.ffmpeg_args = {" -c:v ", "", "libx264", "  "};
  // The output is passed separately because the caller decides which path FFmpeg writes to; it
  // goes last, after the progress options.
  EXPECT_EQ(transcode_ffmpeg_args(t, "./out.mp4 "),
            (std::vector<std::string>{"-hide_banner", "-y", "-i", "./ in.mov", "-c:v", "libx264", "-progress", "pipe:1",
                                      "-nostats", "./out.mp4 "}));
  AdvancedTranscodeArgs a;
  a.global_args = {" -loglevel", "error", " "};
  // The third input loses its "file:" prefix and gets no "./": it is absolute, so its name
  // "-c.mov" cannot be taken for an option.
  a.inputs = {"a.mov", " b.wav", "file:/m/-c.mov"};
  // A filter graph of blanks alone counts as none, so the expected list has no filter option.
  a.filter_complex = "   ";
  // The second output has no arguments, so its path directly follows the first output's path.
  a.outputs = {{"x.mp4", {" -map", "0:v", ""}}, {"y.wav", {}}};
  EXPECT_EQ(
      advanced_ffmpeg_args(a, {"./x.mp4", "/o/y.wav"}),
      (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-i", "./a.mov", "-i", "./ b.wav", "-i",
                                "/m/-c.mov", "-progress", "pipe:1", "-nostats", "-map", "0:v", "./x.mp4", "/o/y.wav"}));

  struct Case {
    std::vector<std::string> paths;
    const char* name;
  };
  // With one output the name is the last part of its cleaned path: "/tmp/out/" gives "out", while
  // "/", "." and "a/.." leave no name and fall back to "output". So does a name with the byte
  // 0xFF, which is not valid UTF-8 and could not go into a JSON document. Any other number of
  // outputs gives the count, zero included.
  const Case cases[] = {{{"/tmp/out/final.mov"}, "final.mov"}, {{"/tmp/out/"}, "out"},
                        {{"/"}, "output"},                     {{"a/.."}, "output"},
                        {{"."}, "output"},                     {{"clip\xFF.mov"}, "output"},
                        {{"a.mov", "b.mov"}, "2 outputs"},     {{}, "0 outputs"}};
  for (const auto& c : cases) {
    std::vector<AdvancedOutputSpec> outputs;
    for (const auto& p : c.paths) outputs.push_back({p, {}});
    EXPECT_EQ(advanced_display_name(outputs), c.name) << testing::PrintToString(c.paths);
  }
}

}  // namespace
}  // namespace tolvo::helper::media
