// Where the media jobs find FFmpeg and FFprobe, and how they run a short tool
// command to its end with cooperative cancellation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/child_process.h"
#include "common/result.h"

namespace tolvo::helper::media {

inline constexpr std::string_view kFfmpegTool = "FFmpeg";
inline constexpr std::string_view kFfprobeTool = "FFprobe";

// $HOME/Library/Application Support/fm_tolvo_plugin/tools/bin, or the system
// temporary folder's fm_tolvo_plugin/tools/bin when HOME is not set. Only
// named here; the tools installation creates it.
[[nodiscard]] std::filesystem::path managed_tools_bin_path();

// The program to start for a tool: the trimmed explicit path when one is given
// and not blank (not checked); else the first existing entry named `tool` in
// the managed tools folder, the executable's folder or its "bin" subfolder;
// else a bare name for the search path (see the .cpp for the lower-case case).
[[nodiscard]] std::string resolve_tool_binary(const std::optional<std::string>& explicit_path,
                                              std::string_view tool);

// Runs `argv` (standard input inherited, both outputs piped and drained) until
// it ends; a cancel of the token (when given) kills it at once. A non-zero
// exit is not an error here. Errors: kCancelled "cancelled" (the child was
// killed and reaped), "spawn failed: " or "collect output failed: " + the
// system's text.
[[nodiscard]] common::Result<common::CapturedRun> run_output_with_cancel(const std::vector<std::string>& argv,
                                                                         const common::CancelToken* token);

// One line for a failure message: the trimmed text (invalid UTF-8 replaced),
// "no stderr output" when empty, cut to 1200 bytes on a character boundary
// followed by "..." when longer.
[[nodiscard]] std::string stderr_preview(std::string_view stderr_bytes);

}  // namespace tolvo::helper::media
