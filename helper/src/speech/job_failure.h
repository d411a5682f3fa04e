// How a step of a transcription failed: the status document's "error_code"
// ("input_not_found", "ffmpeg_failed", "whisper_failed",
// "output_write_failed", ...) and "error" message.
#pragma once

#include <expected>
#include <string>

namespace tolvo::helper::speech {

struct JobFailure {
  std::string error_code;
  std::string message;
  friend bool operator==(const JobFailure&, const JobFailure&) = default;
};

template <class T>
using StepResult = std::expected<T, JobFailure>;

[[nodiscard]] inline std::unexpected<JobFailure> step_failed(std::string error_code, std::string message) {
  return std::unexpected(JobFailure{std::move(error_code), std::move(message)});
}

}  // namespace tolvo::helper::speech
