// The live status of one transcription: the document the FileMaker plug-in
// polls at "status_path" and the "upload:progress" event the "transcribe"
// window shows. Only the job's thread touches a StatusState, so it has no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "helper/src/jobs/job_context.h"

namespace tolvo::helper::speech {

enum class JobStatus { kRunning, kDone, kError, kCancelled };

// In the order a job can pass through them; a job never moves back.
enum class Stage { kStarting, kDownloading, kExtractingAudio, kTranscribing, kFinalizing, kAnalyzingVideo };

[[nodiscard]] std::string_view status_name(JobStatus status) noexcept;
[[nodiscard]] std::string_view stage_name(Stage stage) noexcept;

// One file the job wrote, listed in the status document.
struct OutputRecord {
  std::string format;  // "text", "json", "srt", "vtt", "video_log_json"
  std::string path;    // as the argument record names it
  std::uint64_t bytes = 0;
};

// Whole seconds since the Unix epoch; 0 before the epoch.
[[nodiscard]] std::uint64_t now_unix_seconds() noexcept;

struct StatusState {
  std::string job_id;
  JobStatus status = JobStatus::kRunning;
  Stage stage = Stage::kStarting;
  double progress_pct = -1;  // as whisper-cli reported it, not clamped
  std::optional<std::string> language_detected;
  std::optional<double> duration_s;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::vector<OutputRecord> outputs;
  std::uint64_t started_at = 0;
  // Where the progress events go; null sends none. Not owned.
  jobs::JobContext* context = nullptr;

  // The status document with "updated_at" as given; keys in ascending order.
  [[nodiscard]] common::Json document(std::uint64_t updated_at) const;
  // The progress event's payload (jobs/progress_events.h).
  [[nodiscard]] common::Json progress_payload() const;

  // Writes the document (updated now) and sends the progress event. Never
  // fails: a failed write is retried by the next one, a failed send dropped.
  void write(const std::filesystem::path& status_path) const;
};

// Replaces the document at `path` in one step, parents created (0777 before
// the umask). Errors: "status path has no parent", "mkdir: ", "write: " + the
// system's text.
[[nodiscard]] common::Status write_status_atomic(const std::filesystem::path& path, const common::Json& document);

}  // namespace tolvo::helper::speech
