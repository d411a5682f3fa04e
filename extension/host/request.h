// One request line of the host's standard input, read strictly: a JSON object
// with a caller-chosen "id" (any JSON value, echoed in the answer), a "call"
// from the fixed table below, and exactly the keys that call takes, each of
// its type, no key given twice and nothing nested deeper than a few levels.
// Anything else, an empty line included, is a bad request, answered with an
// error; a request line never stops the host.
//
//   {"id":1,"call":"item","identifier":I}
//   {"id":2,"call":"enumerate_items","container":I}
//   {"id":3,"call":"current_anchor","container":I}
//   {"id":4,"call":"enumerate_changes","container":I,"anchor":A}
//   {"id":5,"call":"fetch","identifier":I}
//   {"id":6,"call":"create","parent":I,"filename":N,"folder":B,"contents":P}   folder, contents optional
//     (a file, unless "folder" is true, is made from a file: contents that
//     are a folder are refused)
//   {"id":7,"call":"modify","identifier":I,"parent":I2,"filename":N2,"contents":P}   the last three optional
//   {"id":8,"call":"delete","identifier":I}
//
// Anchors travel as the Base64 of their bytes; "contents" is a local path,
// taken relative to the host's working folder when not absolute.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/fileprovider/file_provider_types.h"

namespace tolvo::extension::host {

enum class Call { kItem, kEnumerateItems, kCurrentAnchor, kEnumerateChanges, kFetch, kCreate, kModify, kRemove };

struct Request {
  common::Json id;
  Call call = Call::kItem;
  // item, fetch, modify, delete: the item; enumerations: the container.
  platform::fileprovider::NSFileProviderItemIdentifier identifier;
  platform::fileprovider::NSFileProviderSyncAnchor anchor;                   // enumerate_changes
  std::optional<platform::fileprovider::NSFileProviderItemIdentifier> parent;  // create (always), modify
  std::optional<std::string> filename;                                       // create (always), modify
  bool folder = false;                                                       // create
  std::optional<std::filesystem::path> contents;                             // create, modify
};

struct BadRequest {
  common::Json id;  // null when the line gave none
  std::string description;
};

[[nodiscard]] std::expected<Request, BadRequest> parse_request(std::string_view line);

// Base64 of an anchor's bytes, as answers carry it.
[[nodiscard]] std::string anchor_text(const platform::fileprovider::NSFileProviderSyncAnchor& anchor);

}  // namespace tolvo::extension::host
