// The temporary files of one transcription. The job id comes from the
// argument file and becomes part of file names, so it is checked first, and
// the files live in a private folder (mode 0700) made for the job inside the
// temporary folder: another user can neither read the audio nor plant a
// link where the job writes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/private_temp_dir.h"
#include "common/result.h"
#include "helper/src/records/records.h"

namespace tolvo::helper::speech {

// Error kInvalidArgument "invalid job_id" for an id holding "/" or a NUL, or
// that is "." or ".."; "invalid job_id: longer than <n> bytes" for an id that
// makes a file name (the transcript's, the longer one) longer than
// `longest_name`, the most the temporary folder takes.
[[nodiscard]] common::Status check_job_id(std::string_view job_id, std::size_t longest_name);

// The private folder of one job and the names inside it.
class JobFiles {
 public:
  // Makes "tolvo_whisper_XXXXXX" (mode 0700) in `parent`. Error: "create temp
  // dir: " + the system's text.
  [[nodiscard]] static common::Result<JobFiles> create(const std::filesystem::path& parent,
                                                       std::string_view job_id);

  [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_.path(); }
  // "tolvo_whisper_wav_<id>.wav": ffmpeg writes the 16 kHz mono audio here.
  [[nodiscard]] const std::filesystem::path& audio() const noexcept { return audio_; }
  // "tolvo_whisper_out_<id>": handed to whisper-cli as --output-file.
  [[nodiscard]] const std::filesystem::path& transcript_base() const noexcept { return base_; }
  // The transcript whisper-cli writes: the base exactly as handed over with
  // ".json" added, so an id holding a dot is found too.
  [[nodiscard]] std::filesystem::path transcript_json() const;

  // Removes the folder when nothing is left in it; a folder still holding the
  // audio of a failed extraction stays for a person to look at. The same
  // happens when the object goes away.
  void remove_folder_if_empty() const noexcept { folder_.remove_if_empty(); }

 private:
  JobFiles(common::PrivateTempDir folder, std::string_view job_id);
  common::PrivateTempDir folder_;
  std::filesystem::path audio_, base_;
};

// The clean-up at the end of a job, each step's failure ignored: the argument
// file (only when it is the one the job was started with); the local input
// only for an "s3" input (never a user's file); the audio file when given.
void cleanup_temps(const records::TranscribeArgs& args, const std::optional<std::filesystem::path>& local_input,
                   const std::optional<std::filesystem::path>& audio) noexcept;

}  // namespace tolvo::helper::speech
