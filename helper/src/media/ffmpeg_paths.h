// How FFmpeg and FFprobe read a path text, and the one spelling the jobs hand
// them.
//
// The tools read an argument that starts with "-" as an option, and one that
// starts with a URL scheme ("http:", "pipe:", "concat:", ...) as a protocol;
// "file:" names a local file. The jobs are handed local files only, so each
// path reaches the tools in a form that can be read as nothing else: an
// absolute path as it is, a relative one behind "./".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvo::helper::media {

// The local file FFmpeg opens for `path`: the text without a leading "file:"
// (FFmpeg's own reading of that prefix), else the text as it is.
[[nodiscard]] std::string_view ffmpeg_local_path(std::string_view path);

// The protocol FFmpeg would take `path` for, other than "file": the leading
// run of letters, digits, "+", "-" and "." when a ":" follows it ("pipe" for
// "pipe:1", "http" for "http://host/x", "concat" for "concat:a|b"). None for
// a plain path ("/abs", "./x:y", "clip.mov") and for "file:".
[[nodiscard]] std::optional<std::string> ffmpeg_protocol(std::string_view path);

// `local_path` as the tools are to be told it: unchanged when it is absolute
// or empty, else with "./" in front ("-report" -> "./-report", "pipe:1" ->
// "./pipe:1").
[[nodiscard]] std::string tool_path_argument(std::string_view local_path);

}  // namespace tolvo::helper::media
