/*
 * Deletes leftover output files one at a time and records per path what was removed or went wrong,
 * so one bad path does not stop the rest. The two lists can then be copied into a job's JSON
 * document.
 */
#include "helper/src/media/job_documents.h"

#include <set>
#include <system_error>

#include "common/text.h"

namespace tolvo::helper::media {

namespace fs = std::filesystem;


CleanupOutcome cleanup_partial_output_paths(const std::vector<std::string>& paths) {
  CleanupOutcome outcome;
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : paths) {
    // Repeats are judged on the trimmed text, so "a.mp4" and "a.mp4 " count once.
    const std::string path(common::trim_unicode_whitespace(raw));
    if (path.empty() || !seen.insert(path).second) continue;
    std::error_code ec;
    // Looks at the link itself: a link to a folder is removed as a link, not refused as a folder.
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) continue;
      outcome.errors.push_back("inspect " + path + " failed: " + ec.message());
      continue;
    }
    if (st.type() == fs::file_type::not_found) continue;
    if (st.type() == fs::file_type::directory) {
      outcome.errors.push_back("refused to remove directory output path " + path);
      continue;
    }
    const bool removed = fs::remove(path, ec);
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory) {
        outcome.errors.push_back("remove " + path + " failed: " + ec.message());
      }
      continue;
    }
    // False without an error means the path vanished after the look above; it goes into neither
    // list.
    if (removed) outcome.removed.push_back(path);
  }
  return outcome;
}

void attach_cleanup_metadata(common::Json& document, const CleanupOutcome& outcome) {
  if (!document.is_object()) return;
  if (!outcome.removed.empty()) document["cleaned_output_paths"] = outcome.removed;
  if (!outcome.errors.empty()) document["cleanup_errors"] = outcome.errors;
}

}  // namespace tolvo::helper::media
