// The test seam for a private certificate authority: certificates read from a
// PEM file and added to the system's roots in every TLS context libcurl makes.
#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <vector>

#include "common/http/curl_handles.h"
#include "common/result.h"

namespace tolvo::common::http {

// Every certificate of the file. Errors: "read extra CA file failed: " and the
// system's text, or "... no certificate in <path>" (kInvalidArgument).
[[nodiscard]] Result<std::vector<X509Ptr>> load_pem_certificates(const std::filesystem::path& path);

// CURLOPT_SSL_CTX_FUNCTION; `userdata` is the std::vector<X509Ptr> to add,
// which must outlive every request made with it.
CURLcode add_extra_cas(CURL* easy, void* ssl_ctx, void* userdata) noexcept;

}  // namespace tolvo::common::http
