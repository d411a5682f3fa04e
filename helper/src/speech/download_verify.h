// A speech tool or model arrives over HTTPS and is accepted only when its
// SHA-256 digest is the one the plug-in expects: the body streams into a
// private temporary file beside the destination while it is hashed, and only
// a matching file is renamed into place. A failed download leaves whatever
// was at the destination untouched.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tolvo::helper::speech {

// Told a step text and a percentage; empty: nothing is reported.
using ProgressSink = std::function<void(std::string_view step, double percent)>;

// How one download reports: the step from `start` to `end` percent.
struct DownloadProgress {
  ProgressSink sink;
  double start = 0;
  double end = 100;
  std::string step;
};

// The download. Reports the step at `start` when the response arrives, then
// at most every 100 ms while the announced length is known and not zero, and
// at `end` after the last byte. Errors (the message is the whole text):
// "no parent dir", "mkdir: ", "GET <url>: ", "HTTP error: ", "create tmp: ",
// "read: ", "write: ", "rename: " + the cause, or "sha256 mismatch: expected
// <expected>, got <computed>". A connection that does not stand within the
// connect time-out, or a server that sends nothing for the stall time-out
// (jobs::install_timeouts), fails the download with a text that names the
// address and the time-out; the temporary file is removed.
[[nodiscard]] common::Status download_and_verify(const std::string& url, const std::filesystem::path& destination,
                                                 std::string_view expected_sha256, const DownloadProgress& progress);

// True when the file's digest equals the expected one (same length, letters
// compared without regard to case); false for a file that cannot be read.
[[nodiscard]] bool file_matches_sha(const std::filesystem::path& path, std::string_view expected_sha256);

}  // namespace tolvo::helper::speech
