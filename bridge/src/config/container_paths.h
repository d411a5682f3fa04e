// Where the extension's files live: the App Group container, its cache folder
// and its "File Provider Storage" folder, each created on demand; and the
// numeric settings read from the environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "bridge/src/core/bridge_error.h"

namespace tolvo::bridge::config {

// Always an absolute path, so that nothing built from it (the cache database
// name in particular) can be taken for a URI or depend on the working folder.
// "cache" and "File Provider Storage" are made with create_private_dir.
[[nodiscard]] common::Result<std::filesystem::path> group_container_root();
[[nodiscard]] common::Result<std::filesystem::path> cache_root();
[[nodiscard]] common::Result<std::filesystem::path> file_provider_storage_root();

// Creates `dir` (and any missing parents) so that only its owner may enter
// it, since it holds the user's files and their copies; a folder already
// there keeps its mode. Returns the failure, or nothing.
[[nodiscard]] std::error_code create_private_dir(const std::filesystem::path& dir);

// An unsigned decimal setting; 20 when unset, not UTF-8 or unusable.
[[nodiscard]] std::uint64_t env_u64(std::string_view name);

inline constexpr char kItemTtlVar[] = "TOLVO_FILEPROVIDER_ITEM_CACHE_TTL_SECS";
inline constexpr char kDirTtlVar[] = "TOLVO_FILEPROVIDER_DIR_CACHE_TTL_SECS";

}  // namespace tolvo::bridge::config
