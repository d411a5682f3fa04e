// Installation of whisper-cli (with its Metal shader library when asked) and
// of speech models, each file checked against its expected SHA-256 digest.
// A file already in place with the right digest is kept unless the record
// forces a new download.
#pragma once

#include "common/json.h"
#include "helper/src/records/records.h"
#include "helper/src/speech/download_verify.h"

namespace tolvo::helper::speech::whisper {

// whisper-cli into "bin_dir" (mode 0755), and "ggml-metal.metallib" when both
// its address and digest are given. Steps: "Preparing install" 3,
// "Downloading whisper-cli" 5-60, "Downloading Metal shaders" 60-95,
// "Installation complete" 100, or "Already installed" 100. Returns the
// install result: {"ok", "paths", "status": "installed" | "already_installed"}
// or {"error_code": "create_dir_failed" | "download_failed", "message", "ok": false}.
// A record with "sha256_metal_shaders" but no "metal_shaders_url" is refused
// before anything is done ("download_failed").
[[nodiscard]] common::Json install(const records::InstallArgs& args, const ProgressSink& sink);

// One model at "dest_path". Steps: "Preparing <name>" 2, "Downloading
// <name>" 2-98, "Installation complete" 100, or "Already installed" 100.
// Returns {"bytes", "model", "ok", "path", "status"} or the failure result.
[[nodiscard]] common::Json install_model(const records::InstallModelArgs& args, const ProgressSink& sink);

}  // namespace tolvo::helper::speech::whisper
