// The lines the host writes: answers, signals and progress, each one JSON
// object with its keys in ascending order, on one line.
//
//   {"id":n,"ok":true,"result":R}
//   {"error":{"code":C,"description":T,"domain":D,"reason":R},"id":n,"ok":false}
//     ("reason", the cause in the error's or an underlying error's failure
//     reason, only when there is one: a bridge failure's message)
//   {"signal":CONTAINER}
//   {"progress":{"done":N,"identifier":I,"total":N}}
//
// An item is {"capabilities","filename","folder","identifier","parent","size"
// (null for a folder),"version"} as the item reports them.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"
#include "platform/fileprovider/file_provider_item.h"
#include "platform/fileprovider/ns_error.h"

namespace tolvo::extension::host {

// The domain of the host's own errors (bad request lines).
inline constexpr char kHostErrorDomain[] = "TolvoFileProviderHost";
inline constexpr long kBadRequestCode = 1;

[[nodiscard]] common::Json item_json(const platform::fileprovider::NSFileProviderItem& item);

[[nodiscard]] std::string result_line(const common::Json& id, const common::Json& result);
[[nodiscard]] std::string error_line(const common::Json& id, const platform::fileprovider::NSError& error);
[[nodiscard]] std::string bad_request_line(const common::Json& id, const std::string& description);
[[nodiscard]] std::string signal_line(const std::string& container);
[[nodiscard]] std::string progress_line(const std::string& identifier, std::int64_t done, std::int64_t total);

}  // namespace tolvo::extension::host
