/*
 * Takes file names and parent folders from a path's text alone, without asking the file system.
 * split cuts the text into segments, and the public functions read or drop the last one. The
 * segments are views into the path's own bytes, so results are copied into new strings before they
 * are returned.
 */
#include "helper/src/speech/path_names.h"

#include <string_view>
#include <vector>

#include "common/text.h"

namespace tolvo::helper::speech {
namespace {

struct Split {
  bool absolute = false;
  std::vector<std::string_view> segments;  // "." dropped except a leading one
};

// "/a//./b/" gives absolute with "a" and "b"; "./a" gives "." and "a".
Split split(std::string_view text) {
  Split s;
  s.absolute = !text.empty() && text.front() == '/';
  std::size_t i = 0;
  bool first = true;
  // The bound includes size() so that the text after the last slash, even an empty one, is
  // handled; substr accepts that position.
  while (i <= text.size()) {
    const std::size_t slash = std::min(text.find('/', i), text.size());
    const std::string_view seg = text.substr(i, slash - i);
    if (!seg.empty() && (seg != "." || (first && !s.absolute))) s.segments.push_back(seg);
    first = false;
    i = slash + 1;
  }
  return s;
}

}  // namespace

std::optional<std::string> file_name_bytes(const std::filesystem::path& path) {
  const Split s = split(path.native());
  if (s.segments.empty()) return std::nullopt;
  const std::string_view last = s.segments.back();
  // split keeps only a leading ".", so a last segment of "." means the path names nothing else.
  if (last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path) {
  Split s = split(path.native());
  if (s.segments.empty()) return std::nullopt;
  // "/a" becomes "/", "a" becomes "", and "a/b/" becomes "a". A ".." is dropped like a name, not
  // resolved: "a/.." gives "a".
  s.segments.pop_back();
  std::string out = s.absolute ? "/" : "";
  for (std::size_t i = 0; i < s.segments.size(); ++i) {
    if (i > 0) out += '/';
    out += s.segments[i];
  }
  return std::filesystem::path(out);
}

std::optional<std::string> file_name_utf8(const std::filesystem::path& path) {
  auto name = file_name_bytes(path);
  if (!name || !common::is_valid_utf8(*name)) return std::nullopt;
  return name;
}

}  // namespace tolvo::helper::speech
