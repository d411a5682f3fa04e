// The three operations that move file contents between the bucket and the
// local disk: download (from the bucket, or from the cache of downloaded
// copies for destinations outside the storage folder), upload (one PUT up to
// 64 MiB, multipart above) and evicting a downloaded copy. Progress goes to
// the caller's token on the calling thread. A download places (and caches)
// only the whole object its HEAD described; an upload's copy is cached under
// the tag its write answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/src/core/bridge_error.h"
#include "bridge/src/items/item_meta.h"

namespace tolvo::bridge::ops {

// Files above this size go as a multipart upload.
inline constexpr std::uint64_t kMultipartThreshold = 67108864;

// The content type an upload carries, from the file name's extension.
[[nodiscard]] std::string_view content_type_for(std::string_view file_name);

// The temporary file of a download: beside the destination, named after it
// with the process id and a per-call number in place of its extension
// ("report.<pid>-<n>.part"), so concurrent calls never share one. When that
// name would be longer than the folder takes (`max_name_length`), it is
// ".<pid>-<n>.part" alone, so the longest names can still be downloaded.
[[nodiscard]] std::string download_temp_name(std::string_view destination_name, std::uint64_t call_number,
                                             std::size_t max_name_length);

[[nodiscard]] common::Status download_object_op(std::string_view raw_key, std::string_view raw_local_path,
                                                const std::optional<std::string>& progress_token);
// Answers the item written: the object's metadata when it is still the
// version the upload stored, else what the upload stored (its tag, size,
// content type and metadata, the time of the upload).
[[nodiscard]] common::Result<items::ItemMeta> upload_object_op(std::string_view raw_local_path,
                                                               std::string_view raw_key,
                                                               const std::optional<std::string>& progress_token);
[[nodiscard]] common::Status evict_object_op(std::string_view raw_path);

}  // namespace tolvo::bridge::ops
