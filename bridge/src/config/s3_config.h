// The storage configuration of the one bucket the extension presents, its
// JSON reader and the chain of places it is looked up in on every operation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/src/core/bridge_error.h"

namespace tolvo::bridge::config {

struct S3Config {
  std::string domain;  // host name with an optional ":port", normalised
  std::string region;
  std::string access_key;
  std::string secret_key;
  std::string bucket;
  std::uint64_t max_cache_bytes = 0;  // 0: no limit

  friend bool operator==(const S3Config&, const S3Config&) = default;
};

// Reads an object or an array of the fields, normalises the domain and checks
// every field. Faults in the text are described by kind and position only:
// the text may hold the secret key and these messages reach the shared log.
[[nodiscard]] common::Result<S3Config> parse_s3_config(std::string_view text);

// Compact JSON with the keys in field order, "max_cache_bytes" always present.
[[nodiscard]] std::string serialize_s3_config(const S3Config& config);

// Installed configuration first, then TOLVO_FILEPROVIDER_CONFIG_JSON, then the
// file named by TOLVO_FILEPROVIDER_CONFIG, then the two files in the App Group
// container. The first source with a non-blank text decides, success or not.
[[nodiscard]] common::Result<S3Config> load_s3_config();

// Parses, then replaces the installed configuration (kept until the process
// ends). A failure leaves the previous one in place.
[[nodiscard]] common::Status install_config_json(std::string_view raw_json);

}  // namespace tolvo::bridge::config
