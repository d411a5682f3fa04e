// Strict readers of the job argument records. Each takes the whole text of an
// argument file and gives the record or one error whose message ends in
// " at line L column C". The rules: object form (keys in any order, unknown
// keys skipped, a repeated or missing key refused by name) or array form in
// field order; records tagged by "kind"; at most 127 nested levels.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "helper/src/records/records.h"

namespace tolvo::helper::records {

[[nodiscard]] common::Result<S3UploadArgs> parse_s3_upload_args(std::string_view text);
[[nodiscard]] common::Result<S3DownloadArgs> parse_s3_download_args(std::string_view text);
[[nodiscard]] common::Result<S3CopyArgs> parse_s3_copy_args(std::string_view text);
[[nodiscard]] common::Result<S3CloneArgs> parse_s3_clone_args(std::string_view text);
[[nodiscard]] common::Result<VideoMetadataArgs> parse_video_metadata_args(std::string_view text);
[[nodiscard]] common::Result<TranscodeArgs> parse_transcode_args(std::string_view text);
[[nodiscard]] common::Result<AdvancedTranscodeArgs> parse_advanced_transcode_args(std::string_view text);
[[nodiscard]] common::Result<InstallFfmpegToolsArgs> parse_install_ffmpeg_tools_args(std::string_view text);
[[nodiscard]] common::Result<InstallArgs> parse_install_args(std::string_view text);
[[nodiscard]] common::Result<InstallModelArgs> parse_install_model_args(std::string_view text);
[[nodiscard]] common::Result<TranscribeArgs> parse_transcribe_args(std::string_view text);

// Reads an argument file whole; anything but a regular file (a FIFO never
// blocks the helper) and text that is not UTF-8 are read errors.
[[nodiscard]] common::Result<std::string> read_args_file(const std::filesystem::path& path);

// The speech jobs' readers: the error text starts "read args: " or
// "parse args: " followed by the cause. The file is neither changed nor removed.
[[nodiscard]] common::Result<InstallArgs> read_install_args(const std::filesystem::path& path);
[[nodiscard]] common::Result<InstallModelArgs> read_install_model_args(const std::filesystem::path& path);
[[nodiscard]] common::Result<TranscribeArgs> read_transcribe_args(const std::filesystem::path& path);

}  // namespace tolvo::helper::records
