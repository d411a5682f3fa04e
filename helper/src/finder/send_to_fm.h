// Hands one file or folder chosen in Finder to FileMaker: an inbox file that
// describes the item, then the FileMaker URL named by the callback file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tolvo::helper::finder::send_to_fm {

// $HOME/Library/Application Support/Tolvo/finder-inbox.json, or "HOME not set".
[[nodiscard]] common::Result<std::filesystem::path> inbox_path();

// Writes the inbox (whole, by rename) and fires the callback. Silent: every
// failure just ends it.
void run(const std::string& item_path);

// Reads finder-callback.json beside the inbox and opens its FileMaker URL.
void fire_callback_if_configured();

// Percent-encodes every byte but ASCII letters, digits and "-._~".
[[nodiscard]] std::string fmp_encode(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" of Unix seconds (proleptic Gregorian, UTC).
[[nodiscard]] std::string rfc3339_utc(std::uint64_t unix_seconds);

// The item's last name ("" for "/" or a path ending in ".."), trailing slash ignored.
[[nodiscard]] std::string last_name(std::string_view path);

}  // namespace tolvo::helper::finder::send_to_fm
