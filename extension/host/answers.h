// The lines the host writes: answers, signals and progress, each one JSON
// object with its keys in ascending order, on one line.
//
//   {"id":n,"ok":true,"result":R}
//   {"error":{"code":C,"description":T,"domain":D},"id":n,"ok":false}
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

[[nodiscard]] common::Json itemJson(const platform::fileprovider::NSFileProviderItem& item);

[[nodiscard]] std::string resultLine(const common::Json& id, const common::Json& result);
[[nodiscard]] std::string errorLine(const common::Json& id, const platform::fileprovider::NSError& error);
[[nodiscard]] std::string badRequestLine(const common::Json& id, const std::string& description);
[[nodiscard]] std::string signalLine(const std::string& container);
[[nodiscard]] std::string progressLine(const std::string& identifier, std::int64_t done, std::int64_t total);

}  // namespace tolvo::extension::host
