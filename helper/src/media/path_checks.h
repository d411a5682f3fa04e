// What a job checks of the paths it is handed before it writes anything: that
// no path it writes is one of its inputs, and that every input is a file that
// can be read to its end. Both look at the files as they stand, links
// followed, so every spelling of a file is that file: a link to it, a path
// through "..", another hard link.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvo::helper::media {

// One path of a job: what it is in the record ("output", "status_path",
// "input", ...), its text as the record gives it, and the local file that
// text names (for FFmpeg's paths: without a leading "file:").
struct JobPath {
  std::string what;
  std::string given;
  std::string local;
};

// Whether `local` names an existing file that one of `inputs` names too (the
// same device and inode).
[[nodiscard]] bool is_input(const std::string& local, const std::vector<JobPath>& inputs);

// "<what> <given> is the same file as input <given>" for the first written
// path that is one of the inputs; none when none is.
[[nodiscard]] std::optional<std::string> input_clash(const std::vector<JobPath>& written,
                                                     const std::vector<JobPath>& inputs);

// "input <given> is not a regular file" for the first input that exists and
// is anything else (a FIFO, a device, a socket, a folder), which a tool would
// wait on for ever or fail on; none when every input is a regular file or
// missing (the tool then says why it cannot read it).
[[nodiscard]] std::optional<std::string> non_regular_input(const std::vector<JobPath>& inputs);

}  // namespace tolvo::helper::media
