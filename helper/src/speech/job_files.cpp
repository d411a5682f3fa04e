/*
 * Names, creates and clears the temporary files of one transcription. check_job_id has to pass
 * before JobFiles::create, because the constructor puts the id into file names without looking at
 * it. JobFiles owns the folder and builds both names from its path. At the end cleanup_temps
 * deletes the files, and only then can the folder go, since it is removed only when empty.
 */
#include "helper/src/speech/job_files.h"

#include <string>
#include <system_error>
#include <utility>

#include "helper/src/media/argument_file.h"

namespace tolvo::helper::speech {
namespace {

constexpr std::string_view kAudioPrefix = "tolvo_whisper_wav_";
// 18 bytes, which ".json" brings to 23; the audio name adds only 22, so the transcript sets the
// limit.
constexpr std::string_view kTranscriptPrefix = "tolvo_whisper_out_";
// What the longest of the job's file names adds to the id.
constexpr std::size_t kLongestNameBesideId = kTranscriptPrefix.size() + std::string_view(".json").size();

}  // namespace

common::Status check_job_id(std::string_view job_id, std::size_t longest_name) {
  // A slash would turn part of the id into a folder, and a NUL would cut the name short in a
  // system call.
  if (job_id.find('/') != std::string_view::npos || job_id.find('\0') != std::string_view::npos ||
      job_id == "." || job_id == "..") {
    return common::fail(common::Code::kInvalidArgument, "invalid job_id");
  }
  // Caught here, the id is the cause; in the audio step it would read as an
  // FFmpeg failure ("File name too long").
  const std::size_t most = longest_name > kLongestNameBesideId ? longest_name - kLongestNameBesideId : 0;
  // With a longest name of 255 the id may have 232 bytes. A limit of 23 or less gives 0 instead of
  // wrapping around, and then only an empty id passes.
  if (job_id.size() > most) {
    return common::fail(common::Code::kInvalidArgument,
                        "invalid job_id: longer than " + std::to_string(most) + " bytes");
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

// folder_ has to stay declared before audio_ and base_: members are initialised in declaration
// order, and both read the path from the member, the parameter having been moved from.
JobFiles::JobFiles(common::PrivateTempDir folder, std::string_view job_id)
    : folder_(std::move(folder)),
      audio_(folder_.path() / (std::string(kAudioPrefix) + std::string(job_id) + ".wav")),
      base_(folder_.path() / (std::string(kTranscriptPrefix) + std::string(job_id))) {}

// For the id "a.b" this gives "tolvo_whisper_out_a.b.json"; replacing the extension would lose the
// ".b".
std::filesystem::path JobFiles::transcript_json() const { return std::filesystem::path(base_.string() + ".json"); }

void cleanup_temps(const records::TranscribeArgs& args, const std::optional<std::filesystem::path>& local_input,
                   const std::optional<std::filesystem::path>& audio) noexcept {
  media::delete_argument_file(args.args_path, args.argument_file);
  // Takes the error of each removal so that none throws out of this noexcept function; it is not
  // read afterwards.
  std::error_code ec;
  if (local_input && std::holds_alternative<records::TranscribeInputS3>(args.input)) std::filesystem::remove(*local_input, ec);
  if (audio) std::filesystem::remove(*audio, ec);
}

}  // namespace tolvo::helper::speech
