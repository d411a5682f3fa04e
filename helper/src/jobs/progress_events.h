// The progress events the job windows listen for, shaped in one place:
// "upload:progress" of the single transfers, the tool installs, the
// transcodes and the transcription, and "copy:progress" of the batch
// transfers. The pages read members by name; the keys come out sorted.
//
// Every emit goes through the job's context (a failed send is ignored). The
// transfers send one event per chunk, so theirs are made only if a page gets
// them (JobContext::emit_progress); the others are made at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "helper/src/jobs/job_context.h"

namespace tolvo::helper::jobs {

inline constexpr std::string_view kProgressEvent = "upload:progress";
inline constexpr std::string_view kCopyProgressEvent = "copy:progress";

// The part of "upload:progress" the "upload" page draws its bar from:
// {"bytes_sent", "percent", "total"}.
[[nodiscard]] common::Json progress_bar(std::uint64_t bytes_sent, std::uint64_t total, common::Json percent);

// Single upload: `sent` of `total` bytes handed to the request; "percent" is
// sent / total × 100, null when that is not finite (a total of 0).
[[nodiscard]] common::Json upload_progress_payload(std::uint64_t sent, std::uint64_t total);
void emit_upload_progress(JobContext& context, std::uint64_t sent, std::uint64_t total);

// Single download: `written` of `total` bytes in the file; "percent" is 0
// for a total of 0, otherwise written / total × 100 (above 100 when more
// arrived than the total promised).
[[nodiscard]] common::Json download_progress_payload(std::uint64_t written, std::uint64_t total);
void emit_download_progress(JobContext& context, std::uint64_t written, std::uint64_t total);

// The bar of a job that counts in percent ("total" 100): "bytes_sent" is the
// percentage rounded half away from zero into 0..100 (not-a-number gives 0),
// "percent" the percentage clamped to 0..100 (not-a-number gives null).
// Install: the bar, "kind" "install" and "step".
[[nodiscard]] common::Json install_progress_payload(std::string_view step, double percentage);
void emit_install_progress(JobContext& context, std::string_view step, double percentage);
// Transcode: the bar, "fps", "kind" "transcode" and "speed".
[[nodiscard]] common::Json transcode_progress_payload(std::string_view fps, std::string_view speed, double percentage);
void emit_transcode_progress(JobContext& context, std::string_view fps, std::string_view speed, double percentage);

// Transcription, which has no bar: {"job_id", "kind": "transcribe",
// "language_detected" (null when none), "percent" (`progress_pct` clamped to
// 0..100, null for not-a-number), "stage"}.
[[nodiscard]] common::Json transcribe_progress_payload(std::string_view job_id, std::string_view stage,
                                                       const std::optional<std::string>& language_detected,
                                                       double progress_pct);
void emit_transcribe_progress(JobContext& context, std::string_view job_id, std::string_view stage,
                              const std::optional<std::string>& language_detected, double progress_pct);

// The counters a batch job reports in every "copy:progress" event.
struct CopyProgress {
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::string current_file;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::string_view method;  // "upload", "download", "server" or "stream"
  std::uint64_t server_side_copies = 0;
};
// {"bytes_done", "bytes_total", "current_file", "files_done", "files_total",
// "method", "server_side_copies"}
[[nodiscard]] common::Json copy_progress_payload(const CopyProgress& progress);
void emit_copy_progress(JobContext& context, const CopyProgress& progress);

}  // namespace tolvo::helper::jobs
