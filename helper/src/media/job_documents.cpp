#include "helper/src/media/job_documents.h"

#include <set>
#include <system_error>

#include "common/text.h"

namespace tolvo::helper::media {
namespace {

namespace fs = std::filesystem;

fs::path normalised(std::string_view path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  return (ec ? fs::path(path) : abs).lexically_normal();
}

}  // namespace

CleanupOutcome cleanup_partial_output_paths(const std::vector<std::string>& paths) {
  CleanupOutcome outcome;
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : paths) {
    const std::string path(common::trim_unicode_whitespace(raw));
    if (path.empty() || !seen.insert(path).second) continue;
    std::error_code ec;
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
    if (removed) outcome.removed.push_back(path);
  }
  return outcome;
}

void attach_cleanup_metadata(common::Json& document, const CleanupOutcome& outcome) {
  if (!document.is_object()) return;
  if (!outcome.removed.empty()) document["cleaned_output_paths"] = outcome.removed;
  if (!outcome.errors.empty()) document["cleanup_errors"] = outcome.errors;
}

OutputGuard::OutputGuard(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs) {
  std::vector<fs::path> input_paths;
  for (const auto& in : inputs) {
    const std::string_view trimmed = common::trim_unicode_whitespace(in);
    if (!trimmed.empty()) input_paths.push_back(normalised(trimmed));
  }
  for (const auto& out : outputs) {
    const std::string_view trimmed = common::trim_unicode_whitespace(out);
    if (trimmed.empty()) continue;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(fs::path(trimmed), ec);
    // Anything there already, or a path we cannot inspect, belongs to someone.
    if (st.type() != fs::file_type::not_found) continue;
    const fs::path mine = normalised(trimmed);
    bool is_input = false;
    for (const auto& in : input_paths) is_input = is_input || in == mine;
    if (!is_input) removable_.push_back(out);
  }
  for (const auto& out : outputs) {
    for (const auto& in : inputs) {
      std::error_code ec;
      if (!input_clash_ && fs::equivalent(fs::path(out), fs::path(in), ec) && !ec) {
        input_clash_ = "output " + out + " is the same file as input " + in;
      }
    }
  }
}

}  // namespace tolvo::helper::media
