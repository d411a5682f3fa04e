// SHA-256 of a file, for checking downloaded programs before they are installed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tolvo::helper::media {

// Lower-case hexadecimal digest; the error is the system's description.
[[nodiscard]] common::Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// 64 hexadecimal digits, either case.
[[nodiscard]] bool is_sha256_hex(std::string_view text) noexcept;

}  // namespace tolvo::helper::media
