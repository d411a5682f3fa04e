/*
 * Brings raw paths to one spelling and derives parents, names and identifiers from it. The
 * identifier is the encoded path itself, so two spellings of one path would give two ids;
 * normalization has to come first.
 */
#include "bridge/src/items/item_path.h"

#include "common/text.h"

namespace tolvo::bridge::items {

common::Result<std::string> normalize_virtual_path(std::string_view raw) {
  std::string_view text = common::trim_unicode_whitespace(raw);
  if (text.empty() || text == "/") return std::string();
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);

  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t slash = text.find('/', pos);
    const std::string_view piece =
        common::trim_unicode_whitespace(text.substr(pos, slash == std::string_view::npos ? std::string_view::npos
                                                                       : slash - pos));
    // Tested after trimming, so " .. " is refused as well.
    if (piece == "." || piece == "..") return core::general(common::Code::kInvalidArgument, kDotSegmentsMessage);
    // Blank pieces are skipped and the slash is added only between kept ones: "/a// b /c/" becomes
    // "a/b/c".
    if (!piece.empty()) {
      if (!out.empty()) out.push_back('/');
      out.append(piece);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

common::Result<std::string> normalize_directory_marker_path(std::string_view raw) {
  // Running this on an already canonical path changes nothing but the added slash.
  auto path = normalize_virtual_path(raw);
  if (!path) return path;
  if (path->empty()) return core::general(common::Code::kInvalidArgument, "directory path cannot be empty");
  path->push_back('/');
  return path;
}

std::string parent_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string_view last_segment(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string base64url_encode(std::string_view bytes) {
  return common::base64_encode(bytes, common::Base64Form::kUrlSafeUnpadded);
}

std::string deterministic_id(std::string_view path, bool is_directory) {
  if (path.empty() && is_directory) return "root";
  // The prefix keeps a file and a folder of the same path apart. Folder "a" is encoded from "d:a"
  // and gives "tolvo_ZDph".
  std::string raw(is_directory ? "d:" : "f:");
  raw.append(path);
  return "tolvo_" + base64url_encode(raw);
}

}  // namespace tolvo::bridge::items
