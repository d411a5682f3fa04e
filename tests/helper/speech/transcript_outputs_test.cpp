// The output stage: outputs written in the record's order and listed in the
// status, folders created, failures that stop at the failing output; and the
// job's private temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "helper/src/speech/job_files.h"
#include "helper/src/speech/transcript_outputs.h"
#include "tests/helper/speech/speech_test_support.h"
#include "tests/support/temp_dir.h"

namespace tolvo::helper::speech {
namespace {

using common::Json;
namespace fs = std::filesystem;

using fixtures::read_text;

// Runs write_outputs in a temporary folder and compares three results: the files, the StatusState
// passed in, and the status document read back from disk. The later tests check the job's own
// folder, the ids that may name its files, and what cleanup_temps deletes. This transcript has two
// spoken segments and two markers to be dropped. The last marker ends at 4000 ms, so a duration of
// 4.2 s shows that only kept segments count.
const char* kTranscript = R"({"result":{"language":"sv"},"transcription":[
  {"offsets":{"from":0,"to":1500},"text":" Hej"},
  {"offsets":{"from":2000,"to":2500},"text":" [BLANK_AUDIO]"},
  {"offsets":{"from":3000,"to":4200},"text":" Hej då"},
  {"offsets":{"from":5000,"to":4000},"text":" [MUSIC]"}]})";

class OutputStage : public testing::Test {
 protected:
  // Only the outputs differ between tests. The model path is what puts "base" into the JSON
  // output, and status_path must stay the file that status_file() reads.
  records::TranscribeArgs args(std::vector<records::OutputSpec> outputs) const {
    records::TranscribeArgs a;
    a.job_id = "j";
    a.input = records::TranscribeInputPath{"/rec/a.wav"};
    a.model_path = "/m/ggml-base.bin";
    a.outputs = std::move(outputs);
    a.status_path = (dir / "status.json").string();
    return a;
  }
  Json status_file() const { return Json::parse(read_text(dir / "status.json")); }

  // GoogleTest builds a new fixture for each test, so the folder and the status both start empty
  // and no test sees another's files.
  test_support::TempDir dir;
  StatusState status;
};

TEST_F(OutputStage, WritesEachOutputInTheRecordsOrder) {
  status.language_detected = "en";  // from whisper-cli's lines; the transcript's wins
  // The folders "new/folder" do not exist yet, so the stage has to create them before it writes.
  // The order of formats is mixed on purpose for the check of the status list below.
  const auto a = args({{records::OutputFormat::kSrt, (dir / "new/folder/a.srt").string()},
                       {records::OutputFormat::kText, (dir / "a.txt").string()},
                       {records::OutputFormat::kJson, (dir / "a.json").string()},
                       {records::OutputFormat::kVtt, (dir / "a.vtt").string()}});
  ASSERT_TRUE(write_outputs(a, kTranscript, status).has_value());
  EXPECT_EQ(read_text(dir / "a.txt"), "Hej\nHej då\n");
  EXPECT_EQ(read_text(dir / "new/folder/a.srt"),
            "1\n00:00:00,000 --> 00:00:01,500\nHej\n\n2\n00:00:03,000 --> 00:00:04,200\nHej då\n\n");
  EXPECT_EQ(read_text(dir / "a.json"), R"({"duration_s":4.2,"full_text":"Hej Hej då","language":"sv","model":"base",)"
                                       R"("segments":[{"end":1.5,"start":0.0,"text":"Hej"},)"
                                       R"({"end":4.2,"start":3.0,"text":"Hej då"}]})");
  EXPECT_TRUE(read_text(dir / "a.vtt").starts_with("WEBVTT\n\n00:00:00.000 --> 00:00:01.500\nHej\n\n"));
  EXPECT_EQ(status.language_detected, "sv");
  EXPECT_EQ(status.duration_s, 4.2);
  const Json doc = status_file();
  // The loop indexes both lists, so a length mismatch has to end the test here.
  ASSERT_EQ(doc["outputs"].size(), a.outputs.size());
  const char* formats[] = {"srt", "text", "json", "vtt"};
  for (std::size_t i = 0; i < a.outputs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(doc["outputs"][i]["format"], formats[i]);
    EXPECT_EQ(doc["outputs"][i]["path"], a.outputs[i].path);
    // The size is counted in bytes on disk, not characters: "Hej\nHej då\n" has 11 characters but
    // 12 bytes, as "å" takes two in UTF-8.
    EXPECT_EQ(doc["outputs"][i]["bytes"], fs::file_size(a.outputs[i].path));
  }
  EXPECT_EQ(doc["language_detected"], "sv");
}

// The first segment ends at 9000 ms and the second at 2000 ms. The result is 2.0, so the duration
// follows the order of the segments and not the largest end.
TEST_F(OutputStage, DurationIsTheLastSegmentsEnd) {
  ASSERT_TRUE(write_outputs(args({}),
                            R"({"transcription":[{"offsets":{"from":0,"to":9000},"text":"a"},
                                {"offsets":{"from":1000,"to":2000},"text":"b"}]})",
                            status));
  EXPECT_EQ(status.duration_s, 2.0);
  EXPECT_EQ(status_file()["duration_s"], 2.0) << "an empty outputs list still writes the status";
  // Without segments there is no end to take, and the duration stays unset instead of becoming 0.
  StatusState untouched;
  ASSERT_TRUE(write_outputs(args({}), R"({"transcription":[]})", untouched));
  EXPECT_EQ(untouched.duration_s, std::nullopt);
}

TEST_F(OutputStage, AWriteFailureStopsAtTheFailingOutput) {
  // A folder standing at the output path makes the write fail with "Is a directory", whatever
  // rights the test runs with.
  fs::create_directories(dir / "a_folder");
  const std::string blocked = (dir / "a_folder").string();
  const auto a = args({{records::OutputFormat::kText, (dir / "first.txt").string()},
                       {records::OutputFormat::kSrt, blocked},
                       {records::OutputFormat::kVtt, (dir / "never.vtt").string()}});
  auto r = write_outputs(a, kTranscript, status);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_code, "output_write_failed");
  EXPECT_EQ(r.error().message, "write \"" + blocked + "\": Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(dir / "first.txt"));
  EXPECT_FALSE(fs::exists(dir / "never.vtt"));
  // The status keeps what was finished before the failure, so it lists first.txt, which is still
  // on disk: earlier outputs are not rolled back.
  ASSERT_EQ(status.outputs.size(), 1u);
  EXPECT_EQ(status.outputs[0].format, "text");
}

// The transcript is parsed before anything is written, so a parse failure leaves neither an output
// nor a status file behind.
TEST_F(OutputStage, ATranscriptThatIsNotJsonWritesNothing) {
  auto r = write_outputs(args({{records::OutputFormat::kText, (dir / "a.txt").string()}}), "{\"transcription\":", status);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_code, "whisper_failed");
  EXPECT_TRUE(r.error().message.starts_with("parse whisper JSON: json: ")) << r.error().message;
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
  EXPECT_FALSE(fs::exists(dir / "status.json"));
}

TEST_F(OutputStage, AVideoLogThatLooksAtNoPicture) {
  // Without detection the pre-pass does nothing and the stage stays.
  auto a = args({{records::OutputFormat::kVideoLogJson, (dir / "log.json").string()},
                 {records::OutputFormat::kText, (dir / "a.txt").string()}});
  a.video_log = records::VideoLogConfig{};
  a.video_log->boundaryMode = records::BoundaryMode::kNone;
  // Set by hand so that a change of stage during write_outputs would be seen below.
  status.stage = Stage::kFinalizing;
  ASSERT_TRUE(write_outputs(a, kTranscript, status).has_value());
  EXPECT_EQ(status.stage, Stage::kFinalizing);
  const Json log = Json::parse(read_text(dir / "log.json"));
  EXPECT_TRUE(log.contains("media") && log.contains("blocks") && log.contains("words")) << log.dump();
  ASSERT_EQ(status.outputs.size(), 2u);
  EXPECT_EQ(status.outputs[0].format, "video_log_json");
  EXPECT_EQ(status.outputs[0].bytes, fs::file_size(dir / "log.json"));
}

TEST(JobFiles, JobIdsThatCannotNameAFile) {
  // The length is passed for "a\0b" because a string built from the bare literal would end at the
  // NUL and become the valid id "a".
  for (const std::string& bad : std::vector<std::string>{"a/b", "/", "..", ".", std::string("a\0b", 3), "../x"}) {
    SCOPED_TRACE(bad);
    auto r = check_job_id(bad, 255);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid job_id");
  }
  // Only the exact names "." and ".." are refused, so "..." and "..a" pass. An empty id passes
  // too, since the fixed prefix and suffix still make a file name. The last id is the longest that
  // fits: 18 + 232 + 5 = 255 bytes.
  for (const std::string& ok :
       std::vector<std::string>{"42", "a.b", "...", "..a", "job 7", "", "é", std::string(232, 'j')}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(check_job_id(ok, 255).has_value());
  }
  // "tolvo_whisper_out_" + id + ".json" must fit the folder's longest name.
  auto r = check_job_id(std::string(233, 'j'), 255);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid job_id: longer than 232 bytes");
  // The prefix and ".json" alone use up all 23 bytes, which leaves no room for even one character
  // of id.
  EXPECT_FALSE(check_job_id("x", 23).has_value());
}

TEST(JobFiles, APrivateFolderPerJob) {
  test_support::TempDir dir;
  // The same id twice must still give two folders, so jobs that share an id cannot overwrite each
  // other's files.
  auto a = JobFiles::create(dir.path(), "v1.2");
  auto b = JobFiles::create(dir.path(), "v1.2");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->folder(), b->folder());
  struct stat st {};
  ASSERT_EQ(::stat(a->folder().c_str(), &st), 0);
  // The mask takes off the file type bits. What remains must be access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(a->folder().parent_path(), dir.path());
  EXPECT_EQ(a->audio(), a->folder() / "tolvo_whisper_wav_v1.2.wav");
  EXPECT_EQ(a->transcript_base(), a->folder() / "tolvo_whisper_out_v1.2");
  // Not "tolvo_whisper_out_v1.json": the name handed over, plus ".json".
  EXPECT_EQ(a->transcript_json(), a->folder() / "tolvo_whisper_out_v1.2.json");

  // The unnamed stream is closed at the end of this statement, so the file exists before the
  // folder's removal is tried.
  std::ofstream(a->audio()) << "kept";
  a->remove_folder_if_empty();
  EXPECT_TRUE(fs::exists(a->audio()));
  fs::remove(a->audio());
  a->remove_folder_if_empty();
  EXPECT_FALSE(fs::exists(a->folder()));

  // Only the job's own folder is created. A missing parent is reported as an error and not made on
  // the way.
  auto none = JobFiles::create(dir / "missing", "x");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "create temp dir: No such file or directory (os error 2)");
}

// The kind of input decides what happens to the media file: one named by a path belongs to the
// user and stays, while one fetched from S3 is a temporary copy and goes. The arguments file and
// the extracted audio are removed in the first call.
TEST(JobFiles, CleanupNeverRemovesAUsersInput) {
  test_support::TempDir dir;
  records::TranscribeArgs a;
  a.args_path = *dir.write("args.json", "{}");
  a.argument_file = a.args_path;
  const fs::path input = *dir.write("input.mov", "media");
  const fs::path audio = *dir.write("a.wav", "wav");
  a.input = records::TranscribeInputPath{input.string()};
  cleanup_temps(a, input, audio);
  EXPECT_FALSE(fs::exists(a.args_path));
  EXPECT_TRUE(fs::exists(input));
  EXPECT_FALSE(fs::exists(audio));

  const fs::path fetched = *dir.write("fetched.mov", "media");
  a.input = records::TranscribeInputS3{"b", "k", std::nullopt, std::nullopt};
  cleanup_temps(a, fetched, std::nullopt);  // nothing left to remove is no failure
  EXPECT_FALSE(fs::exists(fetched));
}

}  // namespace
}  // namespace tolvo::helper::speech
