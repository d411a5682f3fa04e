#include "helper/src/speech/job_files.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/system_error.h"

namespace tolvo::helper::speech {

common::Status check_job_id(std::string_view job_id) {
  if (job_id.find('/') != std::string_view::npos || job_id.find('\0') != std::string_view::npos ||
      job_id == "." || job_id == "..") {
    return common::fail(common::Code::kInvalidArgument, "invalid job_id");
  }
  return {};
}

common::Result<JobFiles> JobFiles::create(const std::filesystem::path& parent, std::string_view job_id) {
  std::string pattern = (parent / "tolvo_whisper_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return common::fail(common::Code::kInternal, "create temp dir: " + common::error_from_errno(errno, common::ErrnoText::kDescriptionAndNumber).message);
  }
  JobFiles f;
  f.folder_ = pattern;
  f.audio_ = f.folder_ / ("tolvo_whisper_wav_" + std::string(job_id) + ".wav");
  f.base_ = f.folder_ / ("tolvo_whisper_out_" + std::string(job_id));
  return f;
}

std::filesystem::path JobFiles::transcript_json() const { return std::filesystem::path(base_.string() + ".json"); }

void JobFiles::remove_folder_if_empty() const noexcept { (void)::rmdir(folder_.c_str()); }

void cleanup_temps(const records::TranscribeArgs& args, const std::optional<std::filesystem::path>& local_input,
                   const std::optional<std::filesystem::path>& audio) noexcept {
  std::error_code ec;
  std::filesystem::remove(args.args_path, ec);
  if (local_input && std::holds_alternative<records::TranscribeInputS3>(args.input)) std::filesystem::remove(*local_input, ec);
  if (audio) std::filesystem::remove(*audio, ec);
}

}  // namespace tolvo::helper::speech
