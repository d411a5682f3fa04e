#include "helper/src/speech/job_files.h"

#include <string>
#include <system_error>
#include <utility>

namespace tolvo::helper::speech {

common::Status check_job_id(std::string_view job_id) {
  if (job_id.find('/') != std::string_view::npos || job_id.find('\0') != std::string_view::npos ||
      job_id == "." || job_id == "..") {
    return common::fail(common::Code::kInvalidArgument, "invalid job_id");
  }
  return {};
}

common::Result<JobFiles> JobFiles::create(const std::filesystem::path& parent, std::string_view job_id) {
  auto folder =
      common::PrivateTempDir::create(parent, "tolvo_whisper_", common::PrivateTempDir::Cleanup::kRemoveIfEmpty,
                                     common::ErrnoText::kDescriptionAndNumber);
  if (!folder) return common::fail(common::Code::kInternal, "create temp dir: " + folder.error().message);
  return JobFiles(std::move(*folder), job_id);
}

JobFiles::JobFiles(common::PrivateTempDir folder, std::string_view job_id)
    : folder_(std::move(folder)),
      audio_(folder_.path() / ("tolvo_whisper_wav_" + std::string(job_id) + ".wav")),
      base_(folder_.path() / ("tolvo_whisper_out_" + std::string(job_id))) {}

std::filesystem::path JobFiles::transcript_json() const { return std::filesystem::path(base_.string() + ".json"); }

void cleanup_temps(const records::TranscribeArgs& args, const std::optional<std::filesystem::path>& local_input,
                   const std::optional<std::filesystem::path>& audio) noexcept {
  std::error_code ec;
  std::filesystem::remove(args.args_path, ec);
  if (local_input && std::holds_alternative<records::TranscribeInputS3>(args.input)) std::filesystem::remove(*local_input, ec);
  if (audio) std::filesystem::remove(*audio, ec);
}

}  // namespace tolvo::helper::speech
