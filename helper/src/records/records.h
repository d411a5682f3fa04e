// The job argument records, as the FileMaker plug-in writes them. Field names
// are the JSON keys; every record owns its values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvo::helper::records {

// Header name to value, as written (letter case kept). Later duplicates win.
using HeaderMap = std::map<std::string, std::string>;

// ---- S3 transfer jobs -------------------------------------------------------

struct S3UploadArgs {
  std::string url;
  HeaderMap headers;
  std::string body_path;
  std::string filename;
  std::uint64_t file_size = 0;
  std::string result_path;
};

struct S3DownloadArgs {
  std::string url;
  HeaderMap headers;
  std::string destination_path;
  std::string filename;
  std::uint64_t expected_size = 0;
  std::string result_path;
};

struct S3CopyUpload {
  std::string local_path;
  std::string url;
  HeaderMap headers;
  std::string filename;
  std::uint64_t file_size = 0;
};

struct S3CopyDownload {
  std::string url;
  HeaderMap headers;
  std::string local_path;
  std::string filename;
  std::uint64_t expected_size = 0;
};

// Tagged by "kind": "upload" or "download".
using S3CopyOp = std::variant<S3CopyUpload, S3CopyDownload>;

struct S3CopyArgs {
  std::vector<S3CopyOp> ops;
  std::uint64_t total_expected_bytes = 0;
  std::string result_path;
};

struct S3CloneServer {
  std::string url;
  HeaderMap headers;
  std::string filename;
};

struct S3CloneStream {
  std::string src_url;
  HeaderMap src_headers;
  std::string dst_url;
  HeaderMap dst_headers;
  std::string filename;
  std::uint64_t expected_size = 0;
};

// Tagged by "kind": "server" or "stream".
using S3CloneOp = std::variant<S3CloneServer, S3CloneStream>;

struct S3DeleteOp {
  std::string url;
  HeaderMap headers;
  std::string key_display;
};

struct S3CloneArgs {
  std::vector<S3CloneOp> ops;
  std::uint64_t total_expected_bytes = 0;
  std::string result_path;
  bool delete_sources = false;
  bool silent = false;
  std::vector<S3DeleteOp> src_delete_ops;
};

// ---- Media jobs -------------------------------------------------------------

struct VideoMetadataArgs {
  std::string input_path;
  std::optional<std::string> ffprobe_path;  // also "FFprobe_path"
  std::optional<std::string> args_path;
  std::string result_path;
  // The argument file this record was read from, as the command line named
  // it: set by the entry, never read from JSON. The job deletes "args_path"
  // only when that is this very file.
  std::optional<std::string> argument_file;
};

struct TranscodeArgs {
  std::string job_id;
  std::string input_path;
  std::string output_path;
  std::vector<std::string> ffmpeg_args;     // also "FFmpeg_args"
  std::optional<std::string> ffmpeg_path;   // also "FFmpeg_path"
  std::optional<std::string> ffprobe_path;  // also "FFprobe_path"
  std::string tape_name;
  std::string master_clip_name;
  std::optional<std::string> args_path;
  std::string status_path;
  std::string result_path;
  std::optional<std::string> argument_file;  // as in VideoMetadataArgs
};

struct AdvancedOutputSpec {
  std::string path;
  std::vector<std::string> args;
};

struct AdvancedTranscodeArgs {
  std::string job_id;
  std::vector<std::string> inputs;
  std::vector<std::string> global_args;
  std::optional<std::string> filter_complex;
  std::vector<AdvancedOutputSpec> outputs;
  std::optional<std::string> ffmpeg_path;
  std::optional<std::string> ffprobe_path;
  std::string tape_name;
  std::string master_clip_name;
  std::optional<std::string> args_path;
  std::string status_path;
  std::string result_path;
  std::optional<std::string> argument_file;  // as in VideoMetadataArgs
};

struct InstallToolUrls {
  std::string ffmpeg;
  std::string ffprobe;
  std::string ffplay;
  // Optional hexadecimal SHA-256 digests; when given, the download must match.
  std::optional<std::string> ffmpeg_sha256;
  std::optional<std::string> ffprobe_sha256;
  std::optional<std::string> ffplay_sha256;
};

struct InstallFfmpegToolsArgs {
  std::string mode;
  std::optional<InstallToolUrls> urls;
  std::optional<std::string> args_path;
  std::string result_path;
  std::optional<std::string> argument_file;  // as in VideoMetadataArgs
};

// ---- Speech jobs ------------------------------------------------------------

struct InstallArgs {
  std::string job_id;
  std::string whisper_cli_url;
  std::optional<std::string> metal_shaders_url;
  std::string sha256_whisper_cli;
  std::optional<std::string> sha256_metal_shaders;
  bool force = false;  // absent: false
  std::string bin_dir;
  std::string result_path;
};

struct InstallModelArgs {
  std::string job_id;
  std::string name;
  std::string url;
  std::string sha256;
  std::uint64_t bytes = 0;
  bool force = false;    // absent: false
  std::string dest_dir;  // absent: empty
  std::string dest_path;
  std::string result_path;
};

struct TranscribeInputPath {
  std::string value;
};

struct TranscribeInputS3 {
  std::string bucket;
  std::string key;
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
};

// Tagged by "kind": "path" or "s3".
using TranscribeInput = std::variant<TranscribeInputPath, TranscribeInputS3>;

// One member per row of output_formats.def, in its order.
enum class OutputFormat {
#define TOLVO_OUTPUT_FORMAT(member, name, render, needs_picture) member,
#include "helper/src/records/output_formats.def"
#undef TOLVO_OUTPUT_FORMAT
};

struct OutputSpec {
  OutputFormat format = OutputFormat::kText;
  std::string path;
};

enum class BoundaryMode {
  kAuto,
  kVideoFadeToBlack,
  kSceneChange,
  kNone,
  kConservative,
  kAggressive,
  kSpeakerChange,
  kTopicShift,
};

struct VideoLogConfig {
  std::optional<std::string> source;
  std::optional<std::string> timecodeStart;
  std::optional<double> frameRate;
  std::optional<double> pauseThresholdSeconds;
  std::optional<double> minBlockSeconds;
  std::optional<double> maxBlockSeconds;
  std::optional<bool> detectBlack;
  std::optional<bool> detectScenes;
  std::optional<double> blackMinDurationSeconds;
  std::optional<double> sceneThreshold;
  std::optional<double> visualBoundaryMinSilenceSeconds;
  std::optional<BoundaryMode> boundaryMode;
};

struct TranscribeArgs {
  std::string job_id;
  TranscribeInput input;
  std::string model_path;
  std::string whisper_cli_path;
  std::string ffmpeg_path;
  std::optional<std::string> language;
  bool translate = false;
  std::vector<OutputSpec> outputs;
  std::string status_path;
  std::string args_path;
  std::optional<VideoLogConfig> video_log;
  std::optional<std::string> argument_file;  // as in VideoMetadataArgs
};

// ---- What the entry hands to the start-up hook -----------------------------

struct LaunchOptions {
  std::optional<InstallArgs> whisper_tools;
  std::optional<InstallModelArgs> whisper_model;
  std::optional<TranscribeArgs> whisper_transcribe;
  std::optional<InstallFfmpegToolsArgs> ffmpeg_tools;
  std::optional<TranscodeArgs> transcode;
  std::optional<AdvancedTranscodeArgs> transcode_advanced;
  std::optional<S3UploadArgs> s3_upload;
  std::optional<S3DownloadArgs> s3_download;
  std::optional<S3CloneArgs> s3_clone;
  std::optional<S3CopyArgs> s3_copy;
  std::optional<std::string> diag_target;
  std::optional<std::string> wan_ip;
};

}  // namespace tolvo::helper::records
