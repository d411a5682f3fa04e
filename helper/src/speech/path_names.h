// File names and parent folders of the paths the plug-in hands over, read the
// way the plug-in's side reads them: "." segments, repeated and trailing
// slashes are folded away, and ".." or a root has no file name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolvo::helper::speech {

// The last segment's raw bytes; none for "", "/", "." and a path ending in "..".
[[nodiscard]] std::optional<std::string> file_name_bytes(const std::filesystem::path& path);

// The folder that holds the path; "" (the working folder) for a bare name;
// none for "" and "/".
[[nodiscard]] std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path);

// The file name when it is valid UTF-8; none otherwise.
[[nodiscard]] std::optional<std::string> file_name_utf8(const std::filesystem::path& path);

}  // namespace tolvo::helper::speech
