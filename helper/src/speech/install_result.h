// What the whisper tool and model installs report: the install result each
// returns, and the done document written to "result_path" and sent with
// "upload:done".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tolvo::helper::speech {

namespace whisper {
// The failure result of an install: {"error_code", "message", "ok": false}.
[[nodiscard]] common::Json err(std::string_view error_code, std::string_view message);
}  // namespace whisper

// {"metal_shaders", "whisper_cli"}: both paths, invalid UTF-8 replaced.
[[nodiscard]] common::Json paths_json(const std::filesystem::path& whisper_cli,
                                      const std::filesystem::path& metal_shaders);

// 1 KB = 1024 bytes: "1023 B", "977 KB", "4.8 MB", "1.40 GB".
[[nodiscard]] std::string humanize_bytes(std::uint64_t bytes);

enum class InstallKind { kTools, kModel };

// {"details": result, "message", "ok", "result_path", "status"}: "ok" and
// "status" from the result ("done"/"error" when it has none); the message
// from the result, else the success text ("Whisper tools installed", or
// "Model <name> installed (<size>)"), else its "error_code", else
// "install failed".
[[nodiscard]] common::Json install_done_document(InstallKind kind, std::string_view model_name,
                                                 const common::Json& result, std::string_view result_path);

}  // namespace tolvo::helper::speech
