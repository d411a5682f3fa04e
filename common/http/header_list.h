// The request's header lines as libcurl takes them, built only from a request
// whose method and headers are safe to put on the wire.
#pragma once

#include "common/http/curl_handles.h"
#include "common/http_client.h"

namespace tolvo::common::http {

// The caller's headers in order ("Name;" for an empty value, since libcurl
// reads "Name:" as "remove this header"), without a Content-Length when the
// request has a body, plus an empty "Expect:" then (unless the caller sent
// one) so no 100-continue round trip of our own making slows an upload.
// Errors: kInvalidArgument for a method that is not a token or a header that
// check_header refuses; nothing has been sent.
[[nodiscard]] Result<SlistPtr> build_header_list(const HttpRequest& request);

// ASCII case-insensitive equality of header names.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace tolvo::common::http
