// Where FFmpeg writes the outputs of one run, and what becomes of them.
//
// A new output is written where it is named and removed again when the run
// fails or is cancelled. An existing regular file that the run is told to
// overwrite stays as it is until the run has succeeded: FFmpeg writes a
// private sibling with the same extension (it picks the format from the
// name), which then replaces the file, or, through a link, the file the link
// names, as overwriting would have; a failed run leaves the user's file as it
// was and the sibling goes. A file that was there before the run is never
// removed.
//
// Thread: the job's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/result.h"
#include "helper/src/media/job_documents.h"

namespace tolvo::helper::media {

class OutputStaging {
 public:
  // `outputs`: the record's texts (FFmpeg's "file:" prefix allowed);
  // `overwrite`: whether FFmpeg replaces existing outputs ("-y"). `inputs`:
  // the local input paths, never removable. An existing output whose sibling
  // cannot be made (a folder without write access) is written in place, as
  // before.
  OutputStaging(const std::vector<std::string>& outputs, bool overwrite, const std::vector<std::string>& inputs);
  OutputStaging(OutputStaging&&) noexcept = default;
  OutputStaging(const OutputStaging&) = delete;
  OutputStaging& operator=(const OutputStaging&) = delete;
  OutputStaging& operator=(OutputStaging&&) = delete;

  // What FFmpeg is told for each output, in order (tool_path_argument form).
  [[nodiscard]] const std::vector<std::string>& arguments() const noexcept { return arguments_; }
  // The outputs that did not exist before the run, as cleanup takes them.
  [[nodiscard]] const std::vector<std::string>& removable() const noexcept { return removable_; }

  // After a successful run: each sibling, with the permissions of the file it
  // replaces, renamed over that file. Error: "replace <output> failed: " + the
  // system's text (the siblings not yet placed are removed).
  [[nodiscard]] common::Status commit();
  // After a failed or cancelled run: the siblings removed, and the outputs the
  // run created removed with cleanup_partial_output_paths.
  [[nodiscard]] CleanupOutcome discard();

 private:
  struct Replacement {
    std::string given;
    std::string target;  // the file replaced, links resolved
    unsigned mode = 0;   // its permission bits
    common::SiblingTempFile sibling;
  };
  std::vector<std::string> arguments_;
  std::vector<std::string> removable_;
  std::vector<Replacement> replacements_;
};

}  // namespace tolvo::helper::media
