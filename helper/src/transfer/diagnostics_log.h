// The transfer diagnostics log: one JSON object per line, appended by every
// upload and download of every helper process of the user. Nothing here ever
// fails a job: write problems are swallowed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "helper/src/records/records.h"

namespace tolvo::helper::transfer {

inline constexpr std::string_view kDiagnosticsLogName = "tolvo_upload_diagnostics.log";

// The temporary folder (looked up afresh) joined with the log's name.
[[nodiscard]] std::filesystem::path diagnostics_log_path();

// Appends the compact JSON text of `line` and a line feed. The file is opened
// append-only, created with mode 0600, never through a symbolic link.
void append_upload_diagnostic(common::Json line);

// Header name (as spelled) to logged value, names in byte order. Secrets
// (credentials, cookies, customer encryption keys) become "[redacted]"; long
// values are cut to 512 bytes on a character boundary with "…".
[[nodiscard]] common::Json redacted_headers_for_log(const records::HeaderMap& headers);

// The URL with the values of its signing query parameters (X-Amz-Signature,
// X-Amz-Credential, X-Amz-Security-Token) replaced by "[redacted]".
[[nodiscard]] std::string redacted_url_for_log(std::string_view url);

}  // namespace tolvo::helper::transfer
