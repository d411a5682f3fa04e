/*
 * Decides, from the disk as it stands before the run, where each output is written, and later
 * settles the result. The constructor fills the argument list in output order; the caller hands it
 * to FFmpeg and then calls commit or discard. New outputs are noted for removal, overwritten
 * regular files for replacement.
 */
#include "helper/src/media/output_staging.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "common/text.h"
#include "helper/src/media/ffmpeg_paths.h"

namespace tolvo::helper::media {
namespace {

namespace fs = std::filesystem;

// Works on the text without following links, so "/a/b/../c.mp4" and "/a/c.mp4" compare equal even
// when neither exists.
fs::path normalised(std::string_view path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  return (ec ? fs::path(path) : abs).lexically_normal();
}

// Cleanup trims what it is given; judged on the same trimmed text, only a
// path with nothing there before the run and that no input names is the
// run's own.
bool created_by_the_run(std::string_view local, const std::vector<fs::path>& inputs) {
  const std::string_view trimmed = common::trim_unicode_whitespace(local);
  if (trimmed.empty()) return false;
  std::error_code ec;
  // A dangling link counts as present, and a path that cannot be inspected is not "not found"
  // either; both are kept out of the removal list.
  if (fs::symlink_status(fs::path(trimmed), ec).type() != fs::file_type::not_found) return false;
  const fs::path mine = normalised(trimmed);
  // Compared by name because a missing file has no inode to compare.
  for (const auto& in : inputs) {
    if (in == mine) return false;
  }
  return true;
}

}  // namespace

OutputStaging::OutputStaging(const std::vector<std::string>& outputs, bool overwrite,
                             const std::vector<std::string>& inputs) {
  std::vector<fs::path> input_paths;
  for (const auto& in : inputs) {
    const std::string_view trimmed = common::trim_unicode_whitespace(in);
    if (!trimmed.empty()) input_paths.push_back(normalised(trimmed));
  }
  for (const auto& given : outputs) {
    const std::string local(ffmpeg_local_path(given));
    if (created_by_the_run(local, input_paths)) removable_.push_back(local);
    struct stat st {};
    if (overwrite && ::stat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::error_code ec;
      // Resolving links first makes the later rename replace the file itself instead of the link
      // that leads to it.
      const fs::path target = fs::canonical(local, ec);
      auto sibling = ec ? common::Result<common::SiblingTempFile>(common::fail(common::Code::kInternal, ec.message()))
                        : common::SiblingTempFile::create_keeping_extension(target, 0666);
      // FFmpeg opens the sibling by name, so the descriptor is closed here. If creating or closing
      // fails, control drops to the in-place argument below, which keeps one argument per output.
      if (sibling && sibling->close()) {
        arguments_.push_back(tool_path_argument(sibling->path().native()));
        replacements_.push_back({given, target.native(), st.st_mode & 07777u, std::move(*sibling)});
        continue;
      }
    }
    arguments_.push_back(tool_path_argument(local));
  }
}

common::Status OutputStaging::commit() {
  for (auto& r : replacements_) {
    (void)::chmod(r.sibling.path().c_str(), static_cast<mode_t>(r.mode));
    if (auto placed = r.sibling.place(r.target); !placed) {
      // The error is built before the list is cleared, because r refers into that list. Outputs
      // placed earlier in the loop stay replaced.
      auto failed = common::fail(placed.error().code, "replace " + r.given + " failed: " + placed.error().message);
      replacements_.clear();
      return failed;
    }
  }
  replacements_.clear();
  return {};
}

CleanupOutcome OutputStaging::discard() {
  replacements_.clear();
  return cleanup_partial_output_paths(removable_);
}

}  // namespace tolvo::helper::media
