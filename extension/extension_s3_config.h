// The extension's reading of the storage configuration that the host
// application writes into the App Group: the bridge's five texts and cache
// limit, plus the two settings only the extension reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fileprovider/ns_error.h"

namespace tolvo::extension {

struct TolvoExtensionS3Config {
  std::string domain;
  std::string region;
  std::string access_key;
  std::string secret_key;
  std::string bucket;
  std::optional<std::uint64_t> max_cache_bytes;
  std::optional<std::string> display_name;
  std::optional<bool> read_only;

  // A JSON object only. The five texts are required; an optional key that is
  // absent or null stays empty; any other fault fails the whole decoding with
  // the JSON decoder's Cocoa error (4864 or 4865). One exception, so that a
  // domain can never turn writable by a typing mistake: a "read_only" value
  // that is neither a boolean nor null reads as true.
  [[nodiscard]] static platform::fileprovider::NSResult<TolvoExtensionS3Config> decode(std::string_view json);

  // Compact JSON, the fields in declaration order, optional ones only when
  // they hold a value. Holds the secret key: never log it.
  [[nodiscard]] std::string encoded() const;

  friend bool operator==(const TolvoExtensionS3Config&, const TolvoExtensionS3Config&) = default;
};

// The read-only switch of a configuration text: true when it is a JSON object
// whose "read_only" is true or holds anything but a boolean or null, whatever
// else the object holds. Everything else is writable.
[[nodiscard]] bool configurationIsReadOnly(std::string_view json);

}  // namespace tolvo::extension
