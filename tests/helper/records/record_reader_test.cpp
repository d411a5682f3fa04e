// The argument-record readers: accepted shapes, refused shapes, and the exact
// texts the plug-in's logs and the speech options' stderr lines carry.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "helper/src/records/record_reader.h"

namespace tolvo::helper::records {
namespace {

// Error text up to " at line ..." (the position is checked separately).
template <class R>
std::string error_of(const common::Result<R>& r) {
  // Success becomes the text `<ok>`, so a table row needs one expected string whether the input is
  // accepted or refused, and a wrongly accepted input shows up as a plain text mismatch.
  if (r) return "<ok>";
  const std::string& m = r.error().message;
  // The search runs from the end because a message can quote input text. If that text itself held
  // " at line ", only the position at the end would be cut off. A message without a position is
  // returned whole.
  const auto at = m.rfind(" at line ");
  return at == std::string::npos ? m : m.substr(0, at);
}

const char* kUpload =
    R"({"url":"https://b.example/k","headers":{"x-a":"1"},"body_path":"/tmp/f","filename":"f",)"
    R"("file_size":12,"result_path":"/tmp/r.json"})";

// The text is a std::string because some rows are joined from parts. The expected error stays a C
// string and is compared by content, since error_of returns a std::string.
struct Case {
  const char* name;
  std::string text;
  const char* error;  // "<ok>" when accepted
};

// Keys may come in any order and unknown ones are skipped, while the array form is positional:
// url, headers, body_path, filename, file_size, result_path. A short array reports how many
// elements were there, so `["u",{},"b"]` gives length 3. A seventh element is not a length error
// but "trailing characters", and a comma with nothing after it has its own text. When several
// fields are missing, the first in field order is named, so `{}` names `url`.
TEST(RecordReaderTest, UploadRecordRules) {
  const Case cases[] = {
      {"object in field order", kUpload, "<ok>"},
      {"reverse key order",
       R"({"result_path":"r","file_size":1,"filename":"f","body_path":"b","headers":{},"url":"u"})", "<ok>"},
      {"unknown key with nested value skipped",
       R"({"extra":{"a":[1,{"b":null}]},"url":"u","headers":{},"body_path":"b","filename":"f","file_size":1,"result_path":"r"})",
       "<ok>"},
      {"array form", R"(["u",{},"b","f",1,"r"])", "<ok>"},
      {"trailing white space", std::string(kUpload) + " \n\t\r\n", "<ok>"},
      {"same key twice, same value",
       R"({"url":"u","url":"u","headers":{},"body_path":"b","filename":"f","file_size":1,"result_path":"r"})",
       "duplicate field `url`"},
      {"empty object", "{}", "missing field `url`"},
      {"missing result_path", R"({"url":"u","headers":{},"body_path":"b","filename":"f","file_size":1})",
       "missing field `result_path`"},
      {"upper-case keys are unknown",
       R"({"URL":"u","headers":{},"body_path":"b","filename":"f","file_size":1,"result_path":"r"})",
       "missing field `url`"},
      {"header value not a string",
       R"({"url":"u","headers":{"content-length":12},"body_path":"b","filename":"f","file_size":1,"result_path":"r"})",
       "invalid type: integer `12`, expected a string"},
      {"headers null", R"({"url":"u","headers":null,"body_path":"b","filename":"f","file_size":1,"result_path":"r"})",
       "invalid type: null, expected a map"},
      {"a string is not a record", R"("hello")", "invalid type: string \"hello\", expected struct S3UploadArgs"},
      {"short array", R"(["u",{},"b"])", "invalid length 3, expected struct S3UploadArgs with 6 elements"},
      {"long array", R"(["u",{},"b","f",1,"r","extra"])", "trailing characters"},
      {"text after the record", std::string(kUpload) + " x", "trailing characters"},
      {"trailing comma", R"(["u",{},"b","f",1,"r",])", "trailing comma"},
      {"comment", "// hi\n" + std::string(kUpload), "expected value"},
      {"single quotes", "{'url':1}", "key must be a string"},
      {"raw tab in string",
       "{\"url\":\"a\tb\",\"headers\":{},\"body_path\":\"b\",\"filename\":\"f\",\"file_size\":1,\"result_path\":\"r\"}",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"leading zero", R"(["u",{},"b","f",012,"r"])", "invalid number"},
      {"cut short", R"({"url":"u","headers":{)", "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    // The trace adds the row's name to a failure, and EXPECT rather than ASSERT lets the remaining
    // rows run after one fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(parse_s3_upload_args(c.text)), c.error);
  }
}

// Covers numbers at the edges of u64 and the difference between an absent field and a null one for
// booleans and lists.
TEST(RecordReaderTest, UnsignedAndBooleanValues) {
  // The value is pasted in as raw JSON, so `12` arrives as a number and `"12"`, with its own
  // quotes, as a string.
  auto size = [](const std::string& v) {
    return parse_s3_upload_args(R"({"url":"u","headers":{},"body_path":"b","filename":"f","file_size":)" + v +
                                R"(,"result_path":"r"})");
  };
  // 18446744073709551615 is 2^64 - 1, the largest u64. One more no longer fits an integer and is
  // read as floating point, hence an invalid type. `12.0` and `5e0` are refused although they are
  // whole, because the form of the number decides. `-1` is an integer but out of range, so it is
  // an invalid value rather than an invalid type.
  const struct {
    const char* value;
    const char* error;
  } sizes[] = {
      {"0", "<ok>"},
      {"18446744073709551615", "<ok>"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"12.0", "invalid type: floating point `12.0`, expected u64"},
      {"5e0", "invalid type: floating point `5.0`, expected u64"},
      {"1.5", "invalid type: floating point `1.5`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"\"12\"", "invalid type: string \"12\", expected u64"},
      {"null", "invalid type: null, expected u64"},
  };
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(error_of(size(c.value)), c.error);
  }
  // Acceptance alone would not show a rounded result. Passing through a double would turn this
  // number into 2^64, so the exact value is compared too.
  EXPECT_EQ(size("18446744073709551615")->file_size, 18446744073709551615ull);

  // The extra text follows the three required fields directly, so it must be empty or begin with a
  // comma.
  auto clone = [](const std::string& extra) {
    return parse_s3_clone_args(R"({"ops":[],"total_expected_bytes":0,"result_path":"r")" + extra + "}");
  };
  // The two booleans and `src_delete_ops` may be left out, but an explicit null is refused: the
  // default stands in for an absent key, not for null. Inside a delete operation, fields are still
  // required.
  const struct {
    const char* extra;
    const char* error;
  } bools[] = {
      {"", "<ok>"},
      {R"(,"delete_sources":true,"silent":false)", "<ok>"},
      {R"(,"delete_sources":null)", "invalid type: null, expected a boolean"},
      {R"(,"silent":"yes")", "invalid type: string \"yes\", expected a boolean"},
      {R"(,"silent":1)", "invalid type: integer `1`, expected a boolean"},
      {R"(,"src_delete_ops":null)", "invalid type: null, expected a sequence"},
      {R"(,"src_delete_ops":[{"url":"u","headers":{}}])", "missing field `key_display`"},
  };
  for (const auto& c : bools) {
    SCOPED_TRACE(c.extra);
    EXPECT_EQ(error_of(clone(c.extra)), c.error);
  }
  // With the optional keys absent, both flags must be false and the delete list empty. A default
  // of true for `delete_sources` would ask for deletions that the record never mentioned.
  auto defaults = clone("");
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->delete_sources);
  EXPECT_FALSE(defaults->silent);
  EXPECT_TRUE(defaults->src_delete_ops.empty());
}

// Header names are data, not record fields, so a repeated name is no error here, unlike a repeated
// record key.
TEST(RecordReaderTest, HeaderMapKeepsLaterValueAndCase) {
  auto r = parse_s3_download_args(
      R"({"url":"u","headers":{"X-A":"1","x-a":"2","X-A":"3"},"destination_path":"d","filename":"f",)"
      R"("expected_size":0,"result_path":"r"})");
  ASSERT_TRUE(r) << r.error().message;
  // Three entries leave two: the second `X-A` replaces "1" with "3", while `x-a` keeps "2" because
  // names are compared with their case. A map that ignored case would fold all three into one.
  EXPECT_EQ(r->headers, (HeaderMap{{"X-A", "3"}, {"x-a", "2"}}));
}

// An operation's `kind` selects the variant. In an object it may stand anywhere, and in an array
// it must be the first element.
TEST(RecordReaderTest, TaggedOperations) {
  // Wraps one operation as the only element of `ops`, so the outer record is well formed and the
  // errors come from the operation.
  auto copy = [](const std::string& op) {
    return parse_s3_copy_args(R"({"ops":[)" + op + R"(],"total_expected_bytes":5,"result_path":"r"})");
  };
  // Lengths leave out the tag: `["upload","l","u",{},"f",5,6]` has seven elements and reports 6,
  // and `["upload","l"]` reports 1. Too many elements is a length error here, whereas a top-level
  // record reports "trailing characters". An unknown kind is reported before any missing field, as
  // `{"kind":"Upload"}` shows. A key that belongs to the other variant is skipped like any unknown
  // key.
  const Case cases[] = {
      {"upload object", R"({"kind":"upload","local_path":"l","url":"u","headers":{},"filename":"f","file_size":5})",
       "<ok>"},
      {"kind last", R"({"local_path":"l","url":"u","headers":{},"filename":"f","file_size":5,"kind":"upload"})",
       "<ok>"},
      {"upload array", R"(["upload","l","u",{},"f",5])", "<ok>"},
      {"download array", R"(["download","u",{},"l","f",5])", "<ok>"},
      {"other variant's key skipped",
       R"({"kind":"download","url":"u","headers":{},"local_path":"l","filename":"f","expected_size":1,"file_size":9})",
       "<ok>"},
      {"wrong size key", R"({"kind":"upload","local_path":"l","url":"u","headers":{},"filename":"f","expected_size":5})",
       "missing field `file_size`"},
      {"capitalised kind", R"({"kind":"Upload"})", "unknown variant `Upload`, expected `upload` or `download`"},
      {"kind not a string", R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {"kind missing", R"({"url":"u"})", "missing field `kind`"},
      {"kind twice", R"({"kind":"upload","kind":"upload"})", "duplicate field `kind`"},
      {"empty array", "[]", "missing field `kind`"},
      {"array too long", R"(["upload","l","u",{},"f",5,6])", "invalid length 6, expected 5 elements in sequence"},
      {"array too short", R"(["upload","l"])",
       "invalid length 1, expected struct variant S3CopyOp::Upload with 5 elements"},
      {"bare string", R"("upload")", "invalid type: string \"upload\", expected internally tagged enum S3CopyOp"},
      {"negative size inside", R"(["upload","l","u",{},"f",-1])", "invalid value: integer `-1`, expected u64"},
      {"header number inside", R"(["upload","l","u",{"a":1},"f",1])",
       "invalid type: integer `1`, expected a string"},
      {"duplicate inside", R"({"kind":"upload","url":"u","url":"v"})", "duplicate field `url`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(copy(c.text)), c.error);
  }
  // The array order differs by variant: an upload starts with local_path and then url, a download
  // with url and headers before local_path. Distinct values are needed here, because swapped
  // strings would still be accepted.
  auto r = copy(R"(["download","u",{"h":"v"},"l","f",7])");
  ASSERT_TRUE(r);
  // std::get throws if the operation holds another variant, so this line also checks that
  // "download" selected the right type.
  const auto& d = std::get<S3CopyDownload>(r->ops.at(0));
  EXPECT_EQ(d.url, "u");
  EXPECT_EQ(d.local_path, "l");
  EXPECT_EQ(d.expected_size, 7u);

  // Clone operations have their own set of kinds, so the error must list `server` and `stream`,
  // not the copy kinds.
  auto clone = parse_s3_clone_args(R"({"ops":[{"kind":"copy"}],"total_expected_bytes":0,"result_path":"r"})");
  EXPECT_EQ(error_of(clone), "unknown variant `copy`, expected `server` or `stream`");
  // `kind` comes after another key, so what was read before it must be kept until the variant is
  // known.
  auto server = parse_s3_clone_args(
      R"({"ops":[{"src_url":"s","kind":"server","url":"u","headers":{"x-amz-copy-source":"b/k"},"filename":"f"}],)"
      R"("total_expected_bytes":0,"result_path":"r","delete_sources":true})");
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_EQ(std::get<S3CloneServer>(server->ops.at(0)).headers.at("x-amz-copy-source"), "b/k");
}

// The last three elements may be left off from the end: 3, 4 and 6 elements pass and a seventh is
// trailing text. With two, the required third is missing, and the error still names the full count
// of 6, not the minimum of 3.
TEST(RecordReaderTest, CloneArrayForm) {
  EXPECT_EQ(error_of(parse_s3_clone_args(R"([[],0,"r"])")), "<ok>");
  EXPECT_EQ(error_of(parse_s3_clone_args(R"([[],0,"r",true])")), "<ok>");
  EXPECT_EQ(error_of(parse_s3_clone_args(R"([[],0,"r",true,false,[]])")), "<ok>");
  EXPECT_EQ(error_of(parse_s3_clone_args(R"([[],0,"r",true,false,[],1])")), "trailing characters");
  EXPECT_EQ(error_of(parse_s3_clone_args(R"([[],0])")),
            "invalid length 2, expected struct S3CloneArgs with 6 elements");
}

// Covers the records for transcoding, metadata and tool installation. They differ in which
// alternative key spellings they accept, so a rule seen in one must not be assumed for another.
TEST(RecordReaderTest, MediaRecords) {
  const char* kTranscodeTail =
      R"("tape_name":"t","master_clip_name":"m","status_path":"s","result_path":"r")";
  // The head goes in front of `job_id`, so each head must end with a comma.
  auto transcode = [&](const std::string& head) {
    return parse_transcode_args("{" + head + R"("job_id":"j","input_path":"i","output_path":"o",)" +
                                kTranscodeTail + "}");
  };
  // `FFmpeg_args` and `ffmpeg_args` fill the same field, so giving both is a duplicate in either
  // order, and the error uses the lower-case name. Only that exact alternative counts:
  // `FFMPEG_ARGS` is skipped as unknown, which leaves the field missing. A null also counts as
  // given, so a null `ffprobe_path` followed by `FFprobe_path` is a duplicate.
  const Case cases[] = {
      {"alternative key", R"("FFmpeg_args":["-c","copy"],)", "<ok>"},
      {"both keys", R"("ffmpeg_args":[],"FFmpeg_args":[],)", "duplicate field `ffmpeg_args`"},
      {"both keys reversed", R"("FFmpeg_args":[],"ffmpeg_args":[],)", "duplicate field `ffmpeg_args`"},
      {"capitals are unknown", R"("FFMPEG_ARGS":[],)", "missing field `ffmpeg_args`"},
      {"null path then alt", R"("ffmpeg_args":[],"ffprobe_path":null,"FFprobe_path":"p",)",
       "duplicate field `ffprobe_path`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(transcode(c.text)), c.error);
  }
  // Acceptance does not prove that the alternative keys were stored, since an unknown key is
  // accepted as well. The values are therefore read back.
  auto alt = transcode(R"("FFmpeg_args":["-c","copy"],"FFmpeg_path":"/x/ffmpeg",)");
  ASSERT_TRUE(alt);
  EXPECT_EQ(alt->ffmpeg_args, (std::vector<std::string>{"-c", "copy"}));
  EXPECT_EQ(alt->ffmpeg_path, "/x/ffmpeg");
  // Both `tape_name` and `master_clip_name` are absent here, and only the earlier one is reported.
  // This record requires them, while the advanced one below lets them be left out.
  EXPECT_EQ(error_of(parse_transcode_args(R"({"job_id":"j","input_path":"i","output_path":"o","ffmpeg_args":[],)"
                                          R"("status_path":"s","result_path":"r"})")),
            "missing field `tape_name`");

  // Four fields before the end may be left out of a short array, so the count
  // names the first field that may not.
  const struct {
    // The reported length is the zero-based position of the first element that had to be there,
    // not the number given. `["j",[]]` has two elements, but positions 2 and 3 may be absent, so
    // the error says 4, where the outputs belong. Seven elements likewise report 9, because
    // positions 7 and 8 may be absent. Adding or moving a field changes these numbers.
    const char* text;
    const char* error;
  } advanced[] = {
      {R"({"job_id":"j","inputs":["a"],"outputs":[{"path":"o"}],"status_path":"s","result_path":"r"})", "<ok>"},
      {R"({"job_id":"j","inputs":[],"outputs":[["o"]],"filter_complex":null,"FFmpeg_path":"x","status_path":"s","result_path":"r"})",
       "<ok>"},
      {R"({"job_id":"j","inputs":[],"outputs":["o"],"status_path":"s","result_path":"r"})",
       "invalid type: string \"o\", expected struct AdvancedOutputSpec"},
      {R"({"job_id":"j","inputs":[],"outputs":[],"global_args":null,"status_path":"s","result_path":"r"})",
       "invalid type: null, expected a sequence"},
      {R"({"job_id":"j","inputs":[],"outputs":[],"tape_name":null,"status_path":"s","result_path":"r"})",
       "invalid type: null, expected a string"},
      {R"(["j",[]])", "invalid length 4, expected struct AdvancedTranscodeArgs with 12 elements"},
      {R"(["j",[],[]])", "invalid length 4, expected struct AdvancedTranscodeArgs with 12 elements"},
      {R"(["j",[],[],null,[],null,null])", "invalid length 9, expected struct AdvancedTranscodeArgs with 12 elements"},
      {R"(["j",[],[],null,[],null,null,"t"])",
       "invalid length 9, expected struct AdvancedTranscodeArgs with 12 elements"},
      {R"(["j",[],[],null,[],null,null,"t","m",null])",
       "invalid length 10, expected struct AdvancedTranscodeArgs with 12 elements"},
      {R"(["j",[],[],null,[["o",["-c","copy"]]],null,null,"t","m",null,"s","r"])", "<ok>"},
  };
  for (const auto& c : advanced) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(parse_advanced_transcode_args(c.text)), c.error);
  }
  // This record does not know the `FFmpeg_path` spelling that the simple transcode record accepts.
  // The key is skipped, so the path stays unset instead of raising an error.
  auto adv = parse_advanced_transcode_args(
      R"({"job_id":"j","inputs":["a"],"outputs":[{"path":"o"}],"FFmpeg_path":"x","status_path":"s","result_path":"r"})");
  ASSERT_TRUE(adv);
  EXPECT_FALSE(adv->ffmpeg_path);
  EXPECT_FALSE(adv->filter_complex);
  // An output given by its path alone gets an empty argument list.
  EXPECT_TRUE(adv->outputs.at(0).args.empty());

  // Optional paths can be null in the array form but not left out, since each element is matched
  // by position. In `["in",null,"out"]` the "out" falls on the third place, and the required
  // fourth is missing.
  const struct {
    const char* text;
    const char* error;
  } meta[] = {
      {R"(["in",null,null,"out"])", "<ok>"},
      {R"(["in",null,"out"])", "invalid length 3, expected struct VideoMetadataArgs with 4 elements"},
      {R"({"input_path":"i","ffprobe_path":null,"FFprobe_path":"p","result_path":"r"})",
       "duplicate field `ffprobe_path`"},
  };
  for (const auto& c : meta) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(parse_video_metadata_args(c.text)), c.error);
  }

  // The reader does not tie `mode` to `urls`: an empty mode passes, and a "brew" record with
  // incomplete urls is refused all the same. Inside `urls` the capitalised names are not
  // alternatives, so they are skipped and `ffmpeg` is missing. `ffmpeg_sha256` is not one of the
  // three elements and is skipped too.
  const struct {
    const char* text;
    const char* error;
  } tools[] = {
      {R"({"mode":"brew","result_path":"r"})", "<ok>"},
      {R"({"mode":"","urls":null,"result_path":"r"})", "<ok>"},
      {R"({"result_path":"r"})", "missing field `mode`"},
      {R"({"mode":"brew","urls":{"ffmpeg":"a","ffprobe":"b"},"result_path":"r"})", "missing field `ffplay`"},
      {R"({"mode":"urls","urls":{"FFmpeg":"a","FFprobe":"b","FFplay":"c"},"result_path":"r"})",
       "missing field `ffmpeg`"},
      {R"({"mode":"urls","urls":["a","b","c"],"result_path":"r"})", "<ok>"},
      {R"({"mode":"urls","urls":{"ffmpeg":"a","ffprobe":"b","ffplay":"c","ffmpeg_sha256":"ab"},"result_path":"r"})",
       "<ok>"},
  };
  for (const auto& c : tools) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(parse_install_ffmpeg_tools_args(c.text)), c.error);
  }
}

TEST(RecordReaderTest, SpeechRecords) {
  // The object is left open after a comma so that each row can supply the remaining fields.
  const std::string install_head = R"({"job_id":"j","whisper_cli_url":"u","sha256_whisper_cli":"h",)";
  // `metal_shaders_url` may be null, but `force` may only be absent or a boolean. `bin_dir` is
  // read as a path, which is why its type error says "path string" rather than "a string".
  const struct {
    std::string text;
    const char* error;
  } installs[] = {
      {install_head + R"("bin_dir":"b","result_path":"r"})", "<ok>"},
      {install_head + R"("metal_shaders_url":null,"force":false,"bin_dir":"b","result_path":"r"})", "<ok>"},
      {install_head + R"("force":null,"bin_dir":"b","result_path":"r"})", "invalid type: null, expected a boolean"},
      {install_head + R"("bin_dir":5,"result_path":"r"})", "invalid type: integer `5`, expected path string"},
      {R"(["j","u",null,"h",null,true,"b","r"])", "<ok>"},
      {R"(["j","u",null,"h",null,true,"b"])", "invalid length 7, expected struct InstallArgs with 8 elements"},
  };
  for (const auto& c : installs) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(parse_install_args(c.text)), c.error);
  }
  // `bytes` is left for the end so that only its value varies. 1.5e9 is a whole number, yet its
  // exponent makes it floating point, and the error prints it as `1500000000.0`.
  const std::string model = R"({"job_id":"j","name":"n","url":"u","sha256":"h","dest_path":"p","result_path":"r",)";
  EXPECT_EQ(error_of(parse_install_model_args(model + R"("bytes":0})")), "<ok>");
  EXPECT_EQ(error_of(parse_install_model_args(model + R"("bytes":1.5e9})")),
            "invalid type: floating point `1500000000.0`, expected u64");

  // `outputs` is already given here, which is why a row that adds it again is reported as a
  // duplicate.
  const std::string head = R"({"job_id":"j","model_path":"m","whisper_cli_path":"w","ffmpeg_path":"f",)"
                           R"("outputs":[],"status_path":"s","args_path":"a",)";
  auto transcribe = [&](const std::string& tail) { return parse_transcribe_args(head + tail + "}"); };
  // The input is tagged like the S3 operations, so `["path","v","extra"]` counts two elements
  // after the tag against the one expected. `video_log` as a whole may be null while `translate`
  // may not. Within it, a null `frameRate` still counts as given, so a second one is a duplicate.
  // The boundary mode error lists its names in a fixed order that must match exactly.
  const struct {
    std::string tail;
    const char* error;
  } cases[] = {
      {R"("input":{"value":"v","kind":"path"})", "<ok>"},
      {R"("input":{"kind":"path","value":"v","bucket":"b"})", "<ok>"},
      {R"("input":["s3","b","k"])", "<ok>"},
      {R"("input":{"kind":"S3"})", "unknown variant `S3`, expected `path` or `s3`"},
      {R"("input":"v")", "invalid type: string \"v\", expected internally tagged enum TranscribeInput"},
      {R"("input":["path","v","extra"])", "invalid length 2, expected 1 element in sequence"},
      {R"("input":["path","v"],"translate":null)", "invalid type: null, expected a boolean"},
      {R"("input":["path","v"],"outputs":[])", "duplicate field `outputs`"},
      {R"("input":["path","v"],"video_log":null)", "<ok>"},
      {R"("input":["path","v"],"video_log":{"frameRate":"25"})", "invalid type: string \"25\", expected f64"},
      {R"("input":["path","v"],"video_log":{"frameRate":null,"frameRate":25})", "duplicate field `frameRate`"},
      {R"("input":["path","v"],"video_log":{"boundaryMode":"Auto"})",
       "unknown variant `Auto`, expected one of `auto`, `video_fade_to_black`, `scene_change`, `none`, "
       "`conservative`, `aggressive`, `speaker_change`, `topic_shift`"},
      {R"("input":["path","v"],"video_log":{"detectBlack":1})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    EXPECT_EQ(error_of(transcribe(c.tail)), c.error);
  }

  // A format can be written as a plain string or as an object with the name as key and null as
  // value, and both must give the same enum value.
  auto outputs = parse_transcribe_args(
      R"({"job_id":"j","input":["path","v"],"model_path":"m","whisper_cli_path":"w","ffmpeg_path":"f",)"
      R"("outputs":[{"format":{"srt":null},"path":"a"},["vtt","b"]],"status_path":"s","args_path":"a",)"
      R"("video_log":{"frameRate":25,"frame_rate":30,"boundaryMode":null}})");
  ASSERT_TRUE(outputs) << outputs.error().message;
  EXPECT_EQ(outputs->outputs.at(0).format, OutputFormat::kSrt);
  EXPECT_EQ(outputs->outputs.at(1).format, OutputFormat::kVtt);
  // The integer 25 is accepted for a floating point field. `frame_rate` is an unknown key, not
  // another spelling, so its 30 neither overwrites the value nor counts as a duplicate.
  EXPECT_EQ(outputs->video_log->frameRate, 25.0);
  EXPECT_FALSE(outputs->video_log->boundaryMode);
  EXPECT_FALSE(outputs->language);

  // Ten elements are enough because the last one, `video_log`, may be left off, so the only fault
  // is the upper-case format name.
  EXPECT_EQ(error_of(parse_transcribe_args(
                R"(["j",["path","v"],"m","w","f",null,false,[{"format":"SRT","path":"p"}],"s","a"])")),
            "unknown variant `SRT`, expected one of `text`, `json`, `srt`, `vtt`, `video_log_json`");
  // Six elements report length 7: the boolean at position 6 may be absent, but the outputs at
  // position 7 may not.
  EXPECT_EQ(error_of(parse_transcribe_args(R"(["j",["path","v"],"m","w","f",null])")),
            "invalid length 7, expected struct TranscribeArgs with 11 elements");
  // An empty language stays an empty string and is not turned into an unset one, so later code can
  // tell the two apart.
  auto ten = parse_transcribe_args(R"(["j",["path","v"],"m","w","f","",false,[],"s","a"])");
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->language, "");
  EXPECT_FALSE(ten->video_log);
}

// A NUL would cut a path, URL, header or program argument where it is handed
// on as a C string, so the record is refused where the NUL is read; a display
// text may hold one.
TEST(RecordReaderTest, NulRefusedInTextsHandedOnAsCStrings) {
  // This is the six-character JSON escape, not a NUL byte. It passes the check for raw control
  // characters and becomes a NUL only when the string is decoded.
  const std::string nul = "\\u0000";
  // The filename holds a NUL in every call, so the accepted row shows that display text is exempt.
  // `headers` is pasted as raw JSON, while `url` and `dest` go inside quotes.
  auto download = [&](const std::string& url, const std::string& headers, const std::string& dest) {
    return parse_s3_download_args(R"({"url":")" + url + R"(","headers":)" + headers + R"(,"destination_path":")" +
                                  dest + R"(","filename":"report.txt)" + nul +
                                  R"(.mov","expected_size":1,"result_path":"/tmp/r.json"})");
  };
  const char* kText = "invalid value: string with a NUL character, expected a string without NUL";
  // The records are parsed while the table is built, and the loop only compares the outcomes. A
  // NUL in a header name has its own text, separate from the one for values.
  const struct {
    const char* name;
    common::Result<S3DownloadArgs> got;
    const char* error;
  } downloads[] = {
      {"display name only", download("https://b/k", "{}", "/tmp/report.txt"), "<ok>"},
      {"destination path", download("https://b/k", "{}", "/tmp/report.txt" + nul + ".mov"), kText},
      {"url", download("https://b/k" + nul + "x", "{}", "/tmp/report.txt"), kText},
      {"header value", download("https://b/k", R"({"x-amz-meta-a":"1)" + nul + R"(2"})", "/tmp/r"), kText},
      {"header name", download("https://b/k", R"({"x-amz)" + nul + R"(-acl":"1"})", "/tmp/r"),
       "invalid value: header name with a NUL character"},
  };
  for (const auto& c : downloads) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.got), c.error);
  }
  // The length is given because the literal would otherwise end at the NUL: 10 characters for
  // "report.txt", 1 for the NUL and 4 for ".mov" make 15. The name must arrive whole, not cut or
  // cleaned.
  EXPECT_EQ(download("https://b/k", "{}", "/tmp/report.txt")->filename, std::string("report.txt\0.mov", 15));

  // Inside a tagged operation, a program's argument list and a path field.
  EXPECT_EQ(error_of(parse_s3_clone_args(R"({"ops":[{"kind":"stream","src_url":"s","src_headers":{},)"
                                         R"("dst_url":"d","dst_headers":{"a":")" +
                                         nul +
                                         R"("},"filename":"f","expected_size":0}],)"
                                         R"("total_expected_bytes":0,"result_path":"r"})")),
            kText);
  // The check applies to each argument in the list, here the second, and not just to single string
  // fields.
  EXPECT_EQ(error_of(parse_transcode_args(R"({"job_id":"j","input_path":"i","output_path":"o",)"
                                          R"("ffmpeg_args":["-c",")" +
                                          nul +
                                          R"("],"tape_name":"t",)"
                                          R"("master_clip_name":"m","status_path":"s","result_path":"r"})")),
            kText);
  // Path fields are refused under their own text, which says "path string" as their type error
  // does.
  EXPECT_EQ(error_of(parse_install_args(R"({"job_id":"j","whisper_cli_url":"u","sha256_whisper_cli":"h",)"
                                        R"("bin_dir":"b)" +
                                        nul + R"(","result_path":"r"})")),
            "invalid value: string with a NUL character, expected path string without NUL");

  // The usual position: where reading stopped, just past the string.
  auto at = parse_s3_upload_args("{\n  \"body_path\": \"a" + nul + "b\"\n}");
  ASSERT_FALSE(at);
  // The column is the length of the second line up to and including the closing quote, with the
  // escape counted as its six source characters, which gives 25. The NUL is reported although
  // `url` is missing as well, because missing fields are only known at the end of the object.
  EXPECT_EQ(at.error().message, std::string(kText) + " at line 2 column " +
                                    std::to_string(std::string("  \"body_path\": \"a\\u0000b\"").size()));
}

// An argument file that is a FIFO without a writer would block the helper in
// open() for ever; anything but a regular file is refused at once.
TEST(RecordReaderTest, ArgumentFileMustBeARegularFile) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("records-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto fifo = dir / "args.fifo";
  // mkfifo fails if the name already exists, and the loop below is pointless without a real FIFO,
  // so the test stops here on failure.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each path goes wrong differently if merely opened and read: the FIFO waits for a writer, a
  // directory has no text to read, and /dev/zero never ends. All three must get the same refusal.
  for (const auto& path : {fifo, dir, std::filesystem::path("/dev/zero")}) {
    SCOPED_TRACE(path.string());
    auto text = read_args_file(path);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "not a regular file");
  }
  auto missing = read_install_args(dir / "missing.json");
  ASSERT_FALSE(missing);
  // Searching backwards from position 0 can only match at the start, so this checks the prefix
  // alone and leaves the rest of the message open.
  EXPECT_EQ(missing.error().message.rfind("read args: ", 0), 0u);
  std::filesystem::remove_all(dir);
}

// Every record and alternative names itself in errors by its expecting text,
// and a short array form adds the number of elements the record has.
TEST(RecordReaderTest, EveryRecordNamesItselfInErrors) {
  using Parse = std::function<std::string(const std::string&)>;
  // The parsers return different result types, so each is wrapped as a function from text to error
  // text, and one table can hold them all. Head and tail are captured by copy because the returned
  // function outlives this call.
  auto with = [](auto parse, std::string head, std::string tail) -> Parse {
    return [=](const std::string& value) { return error_of(parse(head + value + tail)); };
  };
  auto whole = [&](auto parse) { return with(parse, "", ""); };
  // For a nested type, the head and tail form a valid outer record around the value, so the error
  // can only come from the nested part.
  const Parse copy_op = with(parse_s3_copy_args, R"({"ops":[)", R"(],"total_expected_bytes":0,"result_path":"r"})");
  const Parse clone_op = with(parse_s3_clone_args, R"({"ops":[)", R"(],"total_expected_bytes":0,"result_path":"r"})");
  const Parse delete_op =
      with(parse_s3_clone_args, R"({"ops":[],"total_expected_bytes":0,"result_path":"r","src_delete_ops":[)", "]}");
  const Parse advanced_output = with(parse_advanced_transcode_args, R"({"job_id":"j","inputs":[],"outputs":[)",
                                     R"(],"status_path":"s","result_path":"r"})");
  const Parse tool_urls = with(parse_install_ffmpeg_tools_args, R"({"mode":"m","result_path":"r","urls":)", "}");
  // Both `input` and `outputs` are missing here. Each wrapper below must add the two of them, one
  // fixed and one open for the value, or the record would fail for a missing field.
  const std::string transcribe_head =
      R"({"job_id":"j","model_path":"m","whisper_cli_path":"w","ffmpeg_path":"f","status_path":"s","args_path":"a",)";
  const Parse input = with(parse_transcribe_args, transcribe_head + R"("outputs":[],"input":)", "}");
  const Parse output_spec = with(parse_transcribe_args, transcribe_head + R"("input":["path","v"],"outputs":[)", "]}");
  const Parse video_log =
      with(parse_transcribe_args, transcribe_head + R"("input":["path","v"],"outputs":[],"video_log":)", "}");

  // A non-container value draws out the bare type name, and a short array the name with its
  // element count. For tagged types the array still needs its tag, so `["upload"]` counts as
  // length 0. A count of one is written "1 element", without the plural. An empty array is a
  // complete `VideoLogConfig`, as all its fields may be absent. A record that gains or loses a
  // field needs its count changed here.
  const struct {
    Parse parse;
    const char* value;
    const char* error;
  } cases[] = {
      {whole(parse_s3_upload_args), "[]", "invalid length 0, expected struct S3UploadArgs with 6 elements"},
      {whole(parse_s3_download_args), "1", "invalid type: integer `1`, expected struct S3DownloadArgs"},
      {whole(parse_s3_download_args), "[]", "invalid length 0, expected struct S3DownloadArgs with 6 elements"},
      {whole(parse_s3_copy_args), "[]", "invalid length 0, expected struct S3CopyArgs with 3 elements"},
      {copy_op, "1", "invalid type: integer `1`, expected internally tagged enum S3CopyOp"},
      {copy_op, R"(["upload"])", "invalid length 0, expected struct variant S3CopyOp::Upload with 5 elements"},
      {copy_op, R"(["download"])", "invalid length 0, expected struct variant S3CopyOp::Download with 5 elements"},
      {whole(parse_s3_clone_args), "[]", "invalid length 0, expected struct S3CloneArgs with 6 elements"},
      {clone_op, "null", "invalid type: null, expected internally tagged enum S3CloneOp"},
      {clone_op, R"(["server"])", "invalid length 0, expected struct variant S3CloneOp::Server with 3 elements"},
      {clone_op, R"(["stream"])", "invalid length 0, expected struct variant S3CloneOp::Stream with 6 elements"},
      {delete_op, "1", "invalid type: integer `1`, expected struct S3DeleteOp"},
      {delete_op, "[]", "invalid length 0, expected struct S3DeleteOp with 3 elements"},
      {whole(parse_video_metadata_args), "[]", "invalid length 0, expected struct VideoMetadataArgs with 4 elements"},
      {whole(parse_transcode_args), "true", "invalid type: boolean `true`, expected struct TranscodeArgs"},
      {whole(parse_transcode_args), "[]", "invalid length 0, expected struct TranscodeArgs with 11 elements"},
      {whole(parse_advanced_transcode_args), "[]",
       "invalid length 0, expected struct AdvancedTranscodeArgs with 12 elements"},
      {advanced_output, "[]", "invalid length 0, expected struct AdvancedOutputSpec with 2 elements"},
      {whole(parse_install_ffmpeg_tools_args), "[]",
       "invalid length 0, expected struct InstallFfmpegToolsArgs with 4 elements"},
      {tool_urls, "1", "invalid type: integer `1`, expected struct InstallToolUrls"},
      {tool_urls, R"(["a","b"])", "invalid length 2, expected struct InstallToolUrls with 3 elements"},
      {whole(parse_install_args), "[]", "invalid length 0, expected struct InstallArgs with 8 elements"},
      {whole(parse_install_model_args), "[]", "invalid length 0, expected struct InstallModelArgs with 9 elements"},
      {whole(parse_transcribe_args), "[]", "invalid length 0, expected struct TranscribeArgs with 11 elements"},
      {input, "1", "invalid type: integer `1`, expected internally tagged enum TranscribeInput"},
      {input, R"(["path"])", "invalid length 0, expected struct variant TranscribeInput::Path with 1 element"},
      {input, R"(["s3"])", "invalid length 0, expected struct variant TranscribeInput::S3 with 4 elements"},
      {output_spec, "1", "invalid type: integer `1`, expected struct OutputSpec"},
      {output_spec, "[]", "invalid length 0, expected struct OutputSpec with 2 elements"},
      {output_spec, R"([1,"p"])", "invalid type: integer `1`, expected enum OutputFormat"},
      {video_log, "1", "invalid type: integer `1`, expected struct VideoLogConfig"},
      {video_log, "[]", "<ok>"},
  };
  for (const auto& c : cases) {
    // Several rows share the value `[]`, so the record name in the expected text is what tells
    // them apart in a failure.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.parse(c.value), c.error);
  }
}

TEST(RecordReaderTest, DepthLimitAndPositions) {
  // Builds arrays nested to the given depth: 3 gives `[[[]]]`.
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
  };
  // An unknown key's value is only checked for form, however deep.
  const std::string head = R"({"x":)";
  // All the required fields follow the deep value, so acceptance also shows that reading resumed
  // at the right place after skipping it.
  const std::string tail = R"(,"url":"u","headers":{},"body_path":"b","filename":"f","file_size":1,"result_path":"r"})";
  EXPECT_EQ(error_of(parse_s3_upload_args(head + nested(500) + tail)), "<ok>");
  // Collected entries of a tagged record count: 127 levels in all pass, 128 do not.
  auto copy_with = [&](int inner) {
    // Three levels surround the nested value: the record, the `ops` array and the operation
    // object. An inner depth of 124 therefore makes 127, and 125 makes 128.
    return parse_s3_copy_args(R"({"ops":[{"kind":"upload","x":)" + nested(inner) +
                              R"(,"local_path":"l","url":"u","headers":{},"filename":"f","file_size":1}],)"
                              R"("total_expected_bytes":0,"result_path":"r"})");
  };
  EXPECT_EQ(error_of(copy_with(124)), "<ok>");
  EXPECT_EQ(error_of(copy_with(125)), "recursion limit exceeded");

  auto r = parse_s3_upload_args("{\n  \"url\": 1\n}");
  ASSERT_FALSE(r);
  // The column is that of the last character read: two spaces, five for `"url"`, the colon, a
  // space and the digit make 10.
  EXPECT_EQ(r.error().message, "invalid type: integer `1`, expected a string at line 2 column 10");
  auto t = parse_s3_upload_args(std::string(kUpload) + "\n x");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "trailing characters at line 2 column 2");
}

}  // namespace
}  // namespace tolvo::helper::records
