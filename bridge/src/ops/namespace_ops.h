// The operations that change the bucket's namespace: make a folder (its
// marker object), delete a folder with everything under it or one object,
// move a folder or one object (server-side copy, then delete). Each brings
// the metadata cache and the downloaded copies in line afterwards; those
// cache steps are best effort and never turn a done change into a failure.
#pragma once

#include <string>
#include <string_view>

#include "bridge/src/core/bridge_error.h"

namespace tolvo::bridge::ops {

[[nodiscard]] common::Status create_directory_op(std::string_view raw_path);
[[nodiscard]] common::Status delete_directory_op(std::string_view raw_path);
[[nodiscard]] common::Status delete_object_op(std::string_view raw_key);
// A folder cannot move into itself or below itself; a move onto its own
// path is done without a request.
[[nodiscard]] common::Status move_directory_op(std::string_view raw_from, std::string_view raw_to);
[[nodiscard]] common::Status move_object_op(std::string_view raw_from, std::string_view raw_to);

// The destination key of a listed key under the source marker.
[[nodiscard]] common::Result<std::string> map_moved_key(std::string_view key, std::string_view source_marker,
                                                        std::string_view destination_marker);

}  // namespace tolvo::bridge::ops
