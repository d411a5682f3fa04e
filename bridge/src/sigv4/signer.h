// AWS Signature Version 4 for S3 requests, signature in the Authorization
// header. Built in stages so each can be checked byte for byte against the
// published vectors; every stage is pure and takes the time as an argument.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "bridge/src/sigv4/uri_encode.h"
#include "common/hashing.h"

namespace tolvo::bridge::sigv4 {

// Extra headers as the caller will send them, ordered by name.
using HeaderMap = std::map<std::string, std::string>;

struct SigningRequest {
  std::string_view method;          // upper case, as sent
  std::string_view host;            // exactly as the HTTP client sends it
  std::string_view canonical_path;  // already encoded, begins with "/"
  const QueryPairs* query = nullptr;
  std::string_view payload_hash;  // 64 lower-case hex digits
  const HeaderMap* extra_headers = nullptr;
};

struct SigningCredentials {
  std::string_view region;
  std::string_view access_key;
  std::string_view secret_key;
};

struct SignedHeaders {
  std::string amz_date;       // value of "x-amz-date"
  std::string authorization;  // value of "Authorization"
};

// The stages, in order.
[[nodiscard]] std::string amz_date_from_unix(std::int64_t unix_secs);
// Lower-cased name -> canonical value; always host, x-amz-content-sha256, x-amz-date.
[[nodiscard]] std::map<std::string, std::string> signed_header_set(const SigningRequest& request,
                                                                   std::string_view amz_date);
[[nodiscard]] std::string build_canonical_request(
    const SigningRequest& request, const std::map<std::string, std::string>& header_set);
[[nodiscard]] std::string credential_scope(std::string_view date_stamp, std::string_view region,
                                           std::string_view service);
[[nodiscard]] std::string build_string_to_sign(std::string_view amz_date, std::string_view scope,
                                               std::string_view canonical_request);
[[nodiscard]] common::Digest derive_signing_key(std::string_view secret_key, std::string_view date_stamp,
                                        std::string_view region, std::string_view service);
[[nodiscard]] std::string compute_signature(const common::Digest& signing_key,
                                            std::string_view string_to_sign);

// All stages at a given instant, service "s3".
[[nodiscard]] SignedHeaders sign_request_at(const SigningRequest& request,
                                            const SigningCredentials& credentials,
                                            std::int64_t unix_secs);

// Reads the system clock once (before the epoch counts as 0).
[[nodiscard]] SignedHeaders sign_request(const SigningRequest& request,
                                         const SigningCredentials& credentials);

}  // namespace tolvo::bridge::sigv4
