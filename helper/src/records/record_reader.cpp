/*
 * Turns the text of a job's argument file into a typed record. Constant tables pair each JSON key
 * with a struct member, the kind of value it takes and whether it may be left out; inner records,
 * tagged choices and enum names have tables of their own, which stand above the tables that refer
 * to them. A parse function hands its text and one table to parse_whole. The speech jobs also have
 * read functions, which load the file, check its UTF-8 and then call the parse function, putting a
 * prefix on an error to tell which step failed.
 */
#include "helper/src/records/record_reader.h"

#include <array>
#include <string_view>

#include "common/atomic_file.h"
#include "common/text.h"
#include "helper/src/records/record_schema.h"

namespace tolvo::helper::records {
namespace {

using common::Result;
using namespace schema;
using enum Presence;

// Every record as rows in field order: key, member, kind, then the presence
// when it is not "required" and the alternative key when there is one. The
// texts that name a record in errors are its expecting text here and, for a
// short array, that text with the number of its rows.

// ---- S3 transfer jobs -----------------------------------------------------------

const RecordKind<S3UploadArgs> kS3Upload{"struct S3UploadArgs",
                                         {
                                             field("url", &S3UploadArgs::url, kNulFree),
                                             field("headers", &S3UploadArgs::headers, kHeaders),
                                             field("body_path", &S3UploadArgs::body_path, kNulFree),
                                             field("filename", &S3UploadArgs::filename, kText),
                                             field("file_size", &S3UploadArgs::file_size, kU64),
                                             field("result_path", &S3UploadArgs::result_path, kNulFree),
                                         }};

// The rows also give the order of the array form, so an element's place decides its member:
// element 2, counted from 0, is destination_path here and body_path in kS3Upload. Moving a row, or
// putting a new one in the middle, changes what an existing array means, while the object form
// goes by key and is not affected.
const RecordKind<S3DownloadArgs> kS3Download{"struct S3DownloadArgs",
                                             {
                                                 field("url", &S3DownloadArgs::url, kNulFree),
                                                 field("headers", &S3DownloadArgs::headers, kHeaders),
                                                 field("destination_path", &S3DownloadArgs::destination_path, kNulFree),
                                                 field("filename", &S3DownloadArgs::filename, kText),
                                                 field("expected_size", &S3DownloadArgs::expected_size, kU64),
                                                 field("result_path", &S3DownloadArgs::result_path, kNulFree),
                                             }};

// Holds only the members beside the tag, since collect_tagged takes "kind" out and keeps the rest
// apart. In the array form the tag is element 0, so local_path is element 1 and file_size is
// element 5.
const RecordKind<S3CopyUpload> kCopyUpload{"struct variant S3CopyOp::Upload",
                                           {
                                               field("local_path", &S3CopyUpload::local_path, kNulFree),
                                               field("url", &S3CopyUpload::url, kNulFree),
                                               field("headers", &S3CopyUpload::headers, kHeaders),
                                               field("filename", &S3CopyUpload::filename, kText),
                                               field("file_size", &S3CopyUpload::file_size, kU64),
                                           }};

// The row order is not that of kCopyUpload: url and headers come first and local_path third. An
// array written in the upload's order would put the local path into url, and as both are strings
// the mistake would show only at headers, where a map is expected.
const RecordKind<S3CopyDownload> kCopyDownload{"struct variant S3CopyOp::Download",
                                               {
                                                   field("url", &S3CopyDownload::url, kNulFree),
                                                   field("headers", &S3CopyDownload::headers, kHeaders),
                                                   field("local_path", &S3CopyDownload::local_path, kNulFree),
                                                   field("filename", &S3CopyDownload::filename, kText),
                                                   field("expected_size", &S3CopyDownload::expected_size, kU64),
                                               }};

// The two lists run in step: collect_tagged gives the position of the tag in the first list, so
// "download" gives 1, which is the place of &kCopyDownload in the second. A new operation needs an
// entry at the same place in both.
const TaggedKind<S3CopyOp> kS3CopyOp{
    "internally tagged enum S3CopyOp", {"upload", "download"}, {&kCopyUpload, &kCopyDownload}};

// total_expected_bytes is read as the file states it. Nothing in the table compares it with the
// sum of the sizes in ops.
const RecordKind<S3CopyArgs> kS3Copy{"struct S3CopyArgs",
                                     {
                                         field("ops", &S3CopyArgs::ops, kS3CopyOp),
                                         field("total_expected_bytes", &S3CopyArgs::total_expected_bytes, kU64),
                                         field("result_path", &S3CopyArgs::result_path, kNulFree),
                                     }};

// Of the two clone forms only the stream one has an expected_size. As unknown keys are skipped, a
// size written into a server object is dropped without an error.
const RecordKind<S3CloneServer> kCloneServer{"struct variant S3CloneOp::Server",
                                             {
                                                 field("url", &S3CloneServer::url, kNulFree),
                                                 field("headers", &S3CloneServer::headers, kHeaders),
                                                 field("filename", &S3CloneServer::filename, kText),
                                             }};

// Source and destination each have an address with its own headers. In the array form src_url,
// src_headers, dst_url and dst_headers are elements 1 to 4 after the tag; swapping the two pairs
// would still pass every type check, so no error would point to it.
const RecordKind<S3CloneStream> kCloneStream{"struct variant S3CloneOp::Stream",
                                             {
                                                 field("src_url", &S3CloneStream::src_url, kNulFree),
                                                 field("src_headers", &S3CloneStream::src_headers, kHeaders),
                                                 field("dst_url", &S3CloneStream::dst_url, kNulFree),
                                                 field("dst_headers", &S3CloneStream::dst_headers, kHeaders),
                                                 field("filename", &S3CloneStream::filename, kText),
                                                 field("expected_size", &S3CloneStream::expected_size, kU64),
                                             }};

// Position 0 is "server" and position 1 is "stream", in both lists. Another tag is refused with
// the names that would do, as in "unknown variant `copy`, expected `server` or `stream`".
const TaggedKind<S3CloneOp> kS3CloneOp{
    "internally tagged enum S3CloneOp", {"server", "stream"}, {&kCloneServer, &kCloneStream}};

// All three rows are required, so an entry with no headers to send must still have the key, with
// an empty object as its value.
const RecordKind<S3DeleteOp> kS3Delete{"struct S3DeleteOp",
                                       {
                                           field("url", &S3DeleteOp::url, kNulFree),
                                           field("headers", &S3DeleteOp::headers, kHeaders),
                                           field("key_display", &S3DeleteOp::key_display, kText),
                                       }};

// The last three rows are kDefaulted, so an object with just ops, total_expected_bytes and
// result_path is accepted. No count of additions is given, as there is in kToolUrls, so the array
// form still needs all six elements. The table does not tie delete_sources to src_delete_ops:
// either may come without the other.
const RecordKind<S3CloneArgs> kS3Clone{"struct S3CloneArgs",
                                       {
                                           field("ops", &S3CloneArgs::ops, kS3CloneOp),
                                           field("total_expected_bytes", &S3CloneArgs::total_expected_bytes, kU64),
                                           field("result_path", &S3CloneArgs::result_path, kNulFree),
                                           field("delete_sources", &S3CloneArgs::delete_sources, kBool, kDefaulted),
                                           field("silent", &S3CloneArgs::silent, kBool, kDefaulted),
                                           field("src_delete_ops", &S3CloneArgs::src_delete_ops, kS3Delete, kDefaulted),
                                       }};

// ---- media jobs -------------------------------------------------------------------

const RecordKind<VideoMetadataArgs> kVideoMetadata{
    "struct VideoMetadataArgs",
    {
        field("input_path", &VideoMetadataArgs::input_path, kNulFree),
        field("ffprobe_path", &VideoMetadataArgs::ffprobe_path, kNulFree, kOptional, "FFprobe_path"),
        field("args_path", &VideoMetadataArgs::args_path, kNulFree, kOptional),
        field("result_path", &VideoMetadataArgs::result_path, kNulFree),
    }};

// Three keys have a second spelling, and either one fills the same member. The alternative key is
// the last argument of field, after the presence, which is why the ffmpeg_args row writes out
// kRequired where other required rows leave it to the default.
const RecordKind<TranscodeArgs> kTranscode{
    "struct TranscodeArgs",
    {
        field("job_id", &TranscodeArgs::job_id, kText),
        field("input_path", &TranscodeArgs::input_path, kNulFree),
        field("output_path", &TranscodeArgs::output_path, kNulFree),
        field("ffmpeg_args", &TranscodeArgs::ffmpeg_args, kNulFree, kRequired, "FFmpeg_args"),
        field("ffmpeg_path", &TranscodeArgs::ffmpeg_path, kNulFree, kOptional, "FFmpeg_path"),
        field("ffprobe_path", &TranscodeArgs::ffprobe_path, kNulFree, kOptional, "FFprobe_path"),
        field("tape_name", &TranscodeArgs::tape_name, kText),
        field("master_clip_name", &TranscodeArgs::master_clip_name, kText),
        field("args_path", &TranscodeArgs::args_path, kNulFree, kOptional),
        field("status_path", &TranscodeArgs::status_path, kNulFree),
        field("result_path", &TranscodeArgs::result_path, kNulFree),
    }};

// Only the path is required, so {"path": "out.mov"} is a whole output and args keeps its default.
const RecordKind<AdvancedOutputSpec> kAdvancedOutput{"struct AdvancedOutputSpec",
                                                     {
                                                         field("path", &AdvancedOutputSpec::path, kNulFree),
                                                         field("args", &AdvancedOutputSpec::args, kNulFree, kDefaulted),
                                                     }};

// The tool paths have no second spelling here, unlike those in kTranscode: "FFmpeg_path" is an
// unknown key for this record and is skipped, which leaves ffmpeg_path absent. An object needs
// five keys at least: job_id, inputs, outputs, status_path and result_path.
const RecordKind<AdvancedTranscodeArgs> kAdvancedTranscode{
    "struct AdvancedTranscodeArgs",
    {
        field("job_id", &AdvancedTranscodeArgs::job_id, kText),
        field("inputs", &AdvancedTranscodeArgs::inputs, kNulFree),
        field("global_args", &AdvancedTranscodeArgs::global_args, kNulFree, kDefaulted),
        field("filter_complex", &AdvancedTranscodeArgs::filter_complex, kNulFree, kOptionalDefaulted),
        field("outputs", &AdvancedTranscodeArgs::outputs, kAdvancedOutput),
        field("ffmpeg_path", &AdvancedTranscodeArgs::ffmpeg_path, kNulFree, kOptional),
        field("ffprobe_path", &AdvancedTranscodeArgs::ffprobe_path, kNulFree, kOptional),
        field("tape_name", &AdvancedTranscodeArgs::tape_name, kText, kDefaulted),
        field("master_clip_name", &AdvancedTranscodeArgs::master_clip_name, kText, kDefaulted),
        field("args_path", &AdvancedTranscodeArgs::args_path, kNulFree, kOptional),
        field("status_path", &AdvancedTranscodeArgs::status_path, kNulFree),
        field("result_path", &AdvancedTranscodeArgs::result_path, kNulFree),
    }};

// The three digests are optional additions after the addresses; a caller
// that knows them gets each download checked before it is installed.
const RecordKind<InstallToolUrls> kToolUrls{
    "struct InstallToolUrls",
    {
        field("ffmpeg", &InstallToolUrls::ffmpeg, kNulFree),
        field("ffprobe", &InstallToolUrls::ffprobe, kNulFree),
        field("ffplay", &InstallToolUrls::ffplay, kNulFree),
        field("ffmpeg_sha256", &InstallToolUrls::ffmpeg_sha256, kText, kOptionalDefaulted),
        field("ffprobe_sha256", &InstallToolUrls::ffprobe_sha256, kText, kOptionalDefaulted),
        field("ffplay_sha256", &InstallToolUrls::ffplay_sha256, kText, kOptionalDefaulted),
    },
    /*additions=*/3};

// mode is read as plain text with no list of names to match, so a string that names no mode still
// passes the reader. The table does not tie urls to the mode either; when urls is present,
// kToolUrls requires its three addresses.
const RecordKind<InstallFfmpegToolsArgs> kInstallFfmpegTools{
    "struct InstallFfmpegToolsArgs",
    {
        field("mode", &InstallFfmpegToolsArgs::mode, kText),
        field("urls", &InstallFfmpegToolsArgs::urls, kToolUrls, kOptional),
        field("args_path", &InstallFfmpegToolsArgs::args_path, kNulFree, kOptional),
        field("result_path", &InstallFfmpegToolsArgs::result_path, kNulFree),
    }};

// ---- speech jobs ------------------------------------------------------------------

// "force" is optional (absent: false) so that either form the plug-in writes
// is accepted; the array form still needs all eight elements.
const RecordKind<InstallArgs> kInstall{
    "struct InstallArgs",
    {
        field("job_id", &InstallArgs::job_id, kText),
        field("whisper_cli_url", &InstallArgs::whisper_cli_url, kNulFree),
        field("metal_shaders_url", &InstallArgs::metal_shaders_url, kNulFree, kOptional),
        field("sha256_whisper_cli", &InstallArgs::sha256_whisper_cli, kText),
        field("sha256_metal_shaders", &InstallArgs::sha256_metal_shaders, kText, kOptional),
        field("force", &InstallArgs::force, kBool, kDefaulted),
        field("bin_dir", &InstallArgs::bin_dir, kPath),
        field("result_path", &InstallArgs::result_path, kPath),
    }};

// sha256 and bytes are checked by type alone: a digest of the wrong length or a size of 0 is read
// as it stands. dest_dir may be left out of an object, but dest_path may not.
const RecordKind<InstallModelArgs> kInstallModel{"struct InstallModelArgs",
                                                 {
                                                     field("job_id", &InstallModelArgs::job_id, kText),
                                                     field("name", &InstallModelArgs::name, kText),
                                                     field("url", &InstallModelArgs::url, kNulFree),
                                                     field("sha256", &InstallModelArgs::sha256, kText),
                                                     field("bytes", &InstallModelArgs::bytes, kU64),
                                                     field("force", &InstallModelArgs::force, kBool, kDefaulted),
                                                     field("dest_dir", &InstallModelArgs::dest_dir, kPath, kDefaulted),
                                                     field("dest_path", &InstallModelArgs::dest_path, kPath),
                                                     field("result_path", &InstallModelArgs::result_path, kPath),
                                                 }};

// The key is "value", not "path": the object form is {"kind": "path", "value": "/a.mov"} and the
// array form is ["path", "/a.mov"]. With a "path" key in its place, that key is skipped as unknown
// and the record is refused for the missing "value".
const RecordKind<TranscribeInputPath> kInputPath{"struct variant TranscribeInput::Path",
                                                 {
                                                     field("value", &TranscribeInputPath::value, kNulFree),
                                                 }};

// An object may leave out region and endpoint, but not bucket and key. Counted after the tag, the
// array form has bucket as element 1 and endpoint as element 4.
const RecordKind<TranscribeInputS3> kInputS3{
    "struct variant TranscribeInput::S3",
    {
        field("bucket", &TranscribeInputS3::bucket, kText),
        field("key", &TranscribeInputS3::key, kText),
        field("region", &TranscribeInputS3::region, kText, kOptionalDefaulted),
        field("endpoint", &TranscribeInputS3::endpoint, kNulFree, kOptionalDefaulted),
    }};

// The tag "path" leads to kInputPath and "s3" to kInputS3, by position. In an object the tag may
// come after the other members, because collect_tagged keeps those until the whole object is read.
const TaggedKind<TranscribeInput> kTranscribeInput{
    "internally tagged enum TranscribeInput", {"path", "s3"}, {&kInputPath, &kInputS3}};

// The .def file holds one macro call for each format; the macro defined here keeps the name from
// it, followed by a comma, and drops the other arguments. The names therefore stand in the order
// of the .def lines, and a format added there appears here without a change.
constexpr std::string_view kOutputFormatNames[] = {
#define TOLVO_OUTPUT_FORMAT(member, name, render, needs_picture) name,
#include "helper/src/records/output_formats.def"
#undef TOLVO_OUTPUT_FORMAT
};
// A name's position is taken as the value of the OutputFormat member, so the .def lines must
// follow the order of the enum. No assertion checks that here, as one does for kBoundaryModeNames.
const NamedKind<OutputFormat> kOutputFormat{"enum OutputFormat", kOutputFormatNames};

// Each mode's name in argument files. A member left out fails the build
// (-Wswitch); a value outside the members has none.
constexpr std::string_view boundary_mode_name(BoundaryMode mode) {
  // Keep this switch without a default label. A default would cover a new member too, and -Wswitch
  // would no longer report the case left out.
  switch (mode) {
    case BoundaryMode::kAuto:
      return "auto";
    case BoundaryMode::kVideoFadeToBlack:
      return "video_fade_to_black";
    case BoundaryMode::kSceneChange:
      return "scene_change";
    case BoundaryMode::kNone:
      return "none";
    case BoundaryMode::kConservative:
      return "conservative";
    case BoundaryMode::kAggressive:
      return "aggressive";
    case BoundaryMode::kSpeakerChange:
      return "speaker_change";
    case BoundaryMode::kTopicShift:
      return "topic_shift";
  }
  // Reached only by a value that is no member. The empty view matters: the assertion below takes
  // it as the sign that the enum has ended.
  return {};
}

// The reader gives a name's position as the member's value, so the names
// stand in the order of the enum, one for each member and no more.
constexpr std::array<std::string_view, 8> kBoundaryModeNames{"auto",           "video_fade_to_black", "scene_change",
                                                             "none",           "conservative",        "aggressive",
                                                             "speaker_change", "topic_shift"};
// Ties the array to the switch at build time. The compiler forces a new member into the switch,
// and this check then forces its name into the array at the right place.
static_assert(
    [] {
      for (std::size_t i = 0; i < kBoundaryModeNames.size(); ++i) {
        // Catches a wrong order or spelling. With "scene_change" and "none" swapped in the array,
        // position 2 would hold "none" while the switch gives "scene_change" for the value 2.
        if (boundary_mode_name(static_cast<BoundaryMode>(i)) != kBoundaryModeNames[i]) return false;
      }
      // Catches an array that is too short. If a ninth member with the value 8 had its case in the
      // switch but no entry in the array, the loop would stop at 7 without seeing it; the value 8
      // would then have a name, and the build fails.
      return boundary_mode_name(static_cast<BoundaryMode>(kBoundaryModeNames.size())).empty();
    }(),
    "kBoundaryModeNames must name every BoundaryMode member, in the order of the enum");
// Names must match exactly, so "None" or "scene-change" is an unknown variant, and the error lists
// all eight names.
const NamedKind<BoundaryMode> kBoundaryMode{"enum BoundaryMode", kBoundaryModeNames};

// Both keys are required. The format comes from its own key alone; nothing here compares it with
// the extension of the path.
const RecordKind<OutputSpec> kOutputSpec{"struct OutputSpec",
                                         {
                                             field("format", &OutputSpec::format, kOutputFormat),
                                             field("path", &OutputSpec::path, kNulFree),
                                         }};

// Every row may be left out, so an empty object is a valid video_log. The keys are in camel case,
// unlike those of the other records. The kF64 rows take whole numbers too, so a frameRate of 25 is
// read as 25.0, and they check the type but not the range: a negative number of seconds is read as
// it stands.
const RecordKind<VideoLogConfig> kVideoLog{
    "struct VideoLogConfig",
    {
        field("source", &VideoLogConfig::source, kText, kOptionalDefaulted),
        field("timecodeStart", &VideoLogConfig::timecodeStart, kText, kOptionalDefaulted),
        field("frameRate", &VideoLogConfig::frameRate, kF64, kOptionalDefaulted),
        field("pauseThresholdSeconds", &VideoLogConfig::pauseThresholdSeconds, kF64, kOptionalDefaulted),
        field("minBlockSeconds", &VideoLogConfig::minBlockSeconds, kF64, kOptionalDefaulted),
        field("maxBlockSeconds", &VideoLogConfig::maxBlockSeconds, kF64, kOptionalDefaulted),
        field("detectBlack", &VideoLogConfig::detectBlack, kBool, kOptionalDefaulted),
        field("detectScenes", &VideoLogConfig::detectScenes, kBool, kOptionalDefaulted),
        field("blackMinDurationSeconds", &VideoLogConfig::blackMinDurationSeconds, kF64, kOptionalDefaulted),
        field("sceneThreshold", &VideoLogConfig::sceneThreshold, kF64, kOptionalDefaulted),
        field("visualBoundaryMinSilenceSeconds", &VideoLogConfig::visualBoundaryMinSilenceSeconds, kF64,
              kOptionalDefaulted),
        field("boundaryMode", &VideoLogConfig::boundaryMode, kBoundaryMode, kOptionalDefaulted),
    }};

// args_path is required here, while the media records let it be left out, and there is no
// result_path; the files a job writes are named in outputs and status_path. The smallest object
// leaves out language, translate and video_log.
const RecordKind<TranscribeArgs> kTranscribe{
    "struct TranscribeArgs",
    {
        field("job_id", &TranscribeArgs::job_id, kText),
        field("input", &TranscribeArgs::input, kTranscribeInput),
        field("model_path", &TranscribeArgs::model_path, kPath),
        field("whisper_cli_path", &TranscribeArgs::whisper_cli_path, kPath),
        field("ffmpeg_path", &TranscribeArgs::ffmpeg_path, kPath),
        field("language", &TranscribeArgs::language, kNulFree, kOptional),
        field("translate", &TranscribeArgs::translate, kBool, kDefaulted),
        field("outputs", &TranscribeArgs::outputs, kOutputSpec),
        field("status_path", &TranscribeArgs::status_path, kPath),
        field("args_path", &TranscribeArgs::args_path, kPath),
        field("video_log", &TranscribeArgs::video_log, kVideoLog, kOptionalDefaulted),
    }};

// Shared by the three speech readers. R follows from the parse function passed in, so each reader
// only names its own. Any failure to load the file, bad UTF-8 included, counts as a read error and
// stops the work before parsing.
template <class R>
[[nodiscard]] Result<R> read_speech(const std::filesystem::path& file, Result<R> (*parse)(std::string_view)) {
  auto text = read_args_file(file);
  // The prefix goes in front of the cause, as in "read args: stream did not contain valid UTF-8".
  if (!text) return std::unexpected(common::with_prefix(text.error(), "read args: "));
  auto rec = parse(*text);
  // The parser's own message stays whole behind the prefix, so its line and column still end the
  // text.
  if (!rec) return std::unexpected(common::with_prefix(rec.error(), "parse args: "));
  return rec;
}

}  // namespace

// The parse functions touch no file and add no prefix, so their errors are the bare messages of
// the reader. Each one differs from the others only in its table; the table's record type must be
// the type in the Result.
Result<S3UploadArgs> parse_s3_upload_args(std::string_view t) { return parse_whole(t, kS3Upload); }
Result<S3DownloadArgs> parse_s3_download_args(std::string_view t) { return parse_whole(t, kS3Download); }
Result<S3CopyArgs> parse_s3_copy_args(std::string_view t) { return parse_whole(t, kS3Copy); }
Result<S3CloneArgs> parse_s3_clone_args(std::string_view t) { return parse_whole(t, kS3Clone); }
Result<VideoMetadataArgs> parse_video_metadata_args(std::string_view t) { return parse_whole(t, kVideoMetadata); }
Result<TranscodeArgs> parse_transcode_args(std::string_view t) { return parse_whole(t, kTranscode); }
Result<AdvancedTranscodeArgs> parse_advanced_transcode_args(std::string_view t) {
  return parse_whole(t, kAdvancedTranscode);
}
Result<InstallFfmpegToolsArgs> parse_install_ffmpeg_tools_args(std::string_view t) {
  return parse_whole(t, kInstallFfmpegTools);
}
// The three speech parsers are also passed to read_speech as function pointers. Their signature
// must stay Result<R>(std::string_view): even an added parameter with a default value would stop
// the calls below from compiling.
Result<InstallArgs> parse_install_args(std::string_view t) { return parse_whole(t, kInstall); }
Result<InstallModelArgs> parse_install_model_args(std::string_view t) { return parse_whole(t, kInstallModel); }
Result<TranscribeArgs> parse_transcribe_args(std::string_view t) { return parse_whole(t, kTranscribe); }

// Gives the text unparsed and its errors without a prefix; read_speech adds "read args: " for the
// speech jobs.
Result<std::string> read_args_file(const std::filesystem::path& path) {
  // The speech jobs print this text: the system's cause with its number.
  auto text = common::read_regular_file(path, common::ErrnoText::kDescriptionAndNumber);
  if (!text) return text;
  // The whole text is checked before any of it is parsed, so one bad byte refuses the file even
  // when it stands in a key that the parser would skip.
  if (!common::is_valid_utf8(*text)) return common::fail(common::Code::kInvalidArgument, "stream did not contain valid UTF-8");
  return text;
}

// R is deduced as InstallArgs from the parser, so a parser for another record would not fit the
// return type and would fail the build.
Result<InstallArgs> read_install_args(const std::filesystem::path& p) { return read_speech(p, parse_install_args); }
Result<InstallModelArgs> read_install_model_args(const std::filesystem::path& p) {
  return read_speech(p, parse_install_model_args);
}
Result<TranscribeArgs> read_transcribe_args(const std::filesystem::path& p) {
  return read_speech(p, parse_transcribe_args);
}

}  // namespace tolvo::helper::records
