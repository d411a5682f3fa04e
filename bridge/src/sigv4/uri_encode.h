// Percent-encoding for S3 paths and queries. Input is never taken as already
// encoded: "%" becomes "%25", a blank "%20" (never "+").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvo::bridge::sigv4 {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Keeps A-Z a-z 0-9 - . _ ~ and "/".
[[nodiscard]] std::string uri_encode_path(std::string_view text);

// Keeps A-Z a-z 0-9 - . _ ~ ("/" becomes %2F).
[[nodiscard]] std::string uri_encode_query_component(std::string_view text);

// Pairs encoded, sorted by encoded name then value, joined as name=value&...
// The URL carries exactly this text, so the query sent is the query signed.
[[nodiscard]] std::string canonical_query_string(const QueryPairs& pairs);

// "/" followed by the encoded key; the key is used unchanged.
[[nodiscard]] std::string s3_object_path(std::string_view key);

}  // namespace tolvo::bridge::sigv4
