/*
 * Identifies files by device and inode instead of by text, and words the refusal when a written
 * path is also an input or an input is not a regular file. The checks share one stat lookup and
 * describe the disk at the moment of the call.
 */
#include "helper/src/media/path_checks.h"

#include <sys/stat.h>

namespace tolvo::helper::media {
namespace {

struct FileId {
  dev_t device;
  ino_t inode;
  friend bool operator==(const FileId&, const FileId&) = default;
};

std::optional<FileId> file_id(const std::string& path, mode_t* mode = nullptr) {
  struct stat st {};
  // An empty path or a failed stat gives no identity, which callers treat as no match.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (mode != nullptr) *mode = st.st_mode;
  return FileId{st.st_dev, st.st_ino};
}

const JobPath* input_named_by(const std::string& local, const std::vector<JobPath>& inputs) {
  const auto written = file_id(local);
  // Two empty optionals compare equal, so without this return a missing output would match a
  // missing input.
  if (!written) return nullptr;
  for (const auto& input : inputs) {
    if (file_id(input.local) == written) return &input;
  }
  return nullptr;
}

}  // namespace

bool is_input(const std::string& local, const std::vector<JobPath>& inputs) {
  return input_named_by(local, inputs) != nullptr;
}

std::optional<std::string> input_clash(const std::vector<JobPath>& written, const std::vector<JobPath>& inputs) {
  for (const auto& w : written) {
    if (const JobPath* input = input_named_by(w.local, inputs)) {
      return w.what + " " + w.given + " is the same file as input " + input->given;
    }
  }
  return std::nullopt;
}

std::optional<std::string> non_regular_input(const std::vector<JobPath>& inputs) {
  for (const auto& input : inputs) {
    mode_t mode = 0;
    if (file_id(input.local, &mode) && !S_ISREG(mode)) return "input " + input.given + " is not a regular file";
  }
  return std::nullopt;
}

}  // namespace tolvo::helper::media
