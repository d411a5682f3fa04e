/*
 * Sorts path texts into local files and protocols by their spelling alone, without touching the
 * file system.
 */
#include "helper/src/media/ffmpeg_paths.h"

namespace tolvo::helper::media {
namespace {

constexpr std::string_view kFileScheme = "file:";

// The characters FFmpeg accepts in a URL scheme.
bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

// The result views the caller's text and must not outlive it. One prefix is removed: "file:file:a"
// gives "file:a".
std::string_view ffmpeg_local_path(std::string_view path) {
  return path.starts_with(kFileScheme) ? path.substr(kFileScheme.size()) : path;
}

std::optional<std::string> ffmpeg_protocol(std::string_view path) {
  std::size_t n = 0;
  while (n < path.size() && scheme_char(path[n])) ++n;
  // The length test must come before path[n] is read; "clip.mov" runs to the end without a colon.
  if (n == 0 || n == path.size() || path[n] != ':') return std::nullopt;
  const std::string_view scheme = path.substr(0, n);
  if (scheme == "file") return std::nullopt;
  return std::string(scheme);
}

std::string tool_path_argument(std::string_view local_path) {
  if (local_path.empty() || local_path.front() == '/') return std::string(local_path);
  return "./" + std::string(local_path);
}

}  // namespace tolvo::helper::media
