// The shared window state that the start-up hook registers once per process
// and the page commands read, and the rules that turn a job record into the
// texts its window shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/cancel_token.h"
#include "common/clock.h"
#include "common/json.h"
#include "helper/src/records/records.h"

namespace tolvo::helper::app {

// The running job as its page shows it (get_upload_info).
struct UploadInfo {
  std::string filename;
  std::uint64_t file_size = 0;
  std::string operation_label = "Uploading";
  std::string model;
  common::uint128 started_at_ms = 0;  // 0: not set
};

// The one cancellation token of the process; workers hold copies of it.
struct UploadCancel {
  common::CancelToken token;
};

// Target of the connection diagnostics (empty outside that mode).
struct DiagInfo {
  std::string host;
  std::string wan_ip;
};

[[nodiscard]] common::Json to_json(const UploadInfo& info);
[[nodiscard]] common::Json to_json(const DiagInfo& info);

// The text after a leading "ggml-" (exact bytes), else the text unchanged.
[[nodiscard]] std::string strip_ggml_prefix(std::string text);

// The last component of a path, trailing separators and "." components
// ignored; none for an empty path, a root, or a path ending in "..".
// Bytes that are not UTF-8 are replaced.
[[nodiscard]] std::optional<std::string> path_file_name(std::string_view path);

[[nodiscard]] std::string transcode_display_name(const records::TranscodeArgs& record);
[[nodiscard]] std::string advanced_display_name(const records::AdvancedTranscodeArgs& record);
[[nodiscard]] std::string input_display_name(const records::TranscribeInput& input);
[[nodiscard]] std::string model_display_name(std::string_view model_path);
[[nodiscard]] std::string clone_label(const records::S3CloneArgs& record);
[[nodiscard]] std::string copy_label(const records::S3CopyArgs& record);

}  // namespace tolvo::helper::app
