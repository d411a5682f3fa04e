// The process-wide slot of the progress callback and the one function that
// calls it. The callback runs on the transfer's thread, never under the lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/include/tolvo_fileprovider_bridge.h"

namespace tolvo::bridge::ffi {

void store_progress_callback(ProgressCallback callback) noexcept;

// No token, an empty token or an empty slot: nothing happens. Never fails.
void report_progress(const std::optional<std::string>& token, std::uint64_t completed,
                     std::uint64_t total) noexcept;

}  // namespace tolvo::bridge::ffi
