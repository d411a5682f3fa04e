/*
 * Appends JSON records to a log file in the temporary folder and masks the secret parts of headers
 * and URLs meant for it. The append function writes its input as given, so callers must run
 * headers and URLs through the two redacting functions beforehand. The file is opened anew for
 * each record, so calls share no state in memory.
 */
#include "helper/src/transfer/diagnostics_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "common/text.h"
#include "common/unique_fd.h"
#include "helper/src/transfer/body_text.h"
#include "platform/system/system.h"

namespace tolvo::helper::transfer {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::size_t kLoggedValueLimit = 512;

bool is_secret_header(std::string_view name) {
  // Entries must be in lower case, because the name is lowered before the comparison: "Cookie"
  // matches "cookie".
  static constexpr std::array<std::string_view, 6> kSecret = {
      "authorization",
      "x-amz-security-token",
      "cookie",
      "proxy-authorization",
      "x-amz-server-side-encryption-customer-key",
      "x-amz-copy-source-server-side-encryption-customer-key",
  };
  const std::string lower = common::ascii_lower(name);
  for (auto s : kSecret) {
    if (lower == s) return true;
  }
  return false;
}

bool is_secret_query_name(std::string_view name) {
  const std::string lower = common::ascii_lower(name);
  return lower == "x-amz-signature" || lower == "x-amz-credential" || lower == "x-amz-security-token";
}

}  // namespace

std::filesystem::path diagnostics_log_path() {
  return platform::system::temp_dir() / std::string(kDiagnosticsLogName);
}

void append_upload_diagnostic(common::Json line) {
  try {
    const std::filesystem::path path = diagnostics_log_path();
    if (path.has_parent_path()) {
      std::error_code ec;
      // The error code is ignored on purpose of flow: if the folder is still missing, the open
      // below fails and the record is dropped.
      std::filesystem::create_directories(path.parent_path(), ec);
    }
    // O_APPEND places each write at the current end of the file, whoever wrote last. The mode
    // applies only when this call creates the file.
    const common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return;
    std::string text = common::dump_compact(line);
    text.push_back('\n');
    // One write keeps concurrent helpers' lines whole in practice.
    std::string_view left = text;
    // A short write continues with the remainder and an interrupted one is retried; any other
    // error gives up on the rest of the line.
    while (!left.empty()) {
      const ssize_t n = ::write(fd.get(), left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  } catch (...) {
    // The log never affects a job.
  }
}

common::Json redacted_headers_for_log(const records::HeaderMap& headers) {
  common::Json out = common::Json::object();
  for (const auto& [name, value] : headers) {
    if (is_secret_header(name)) {
      out[name] = kRedacted;
    } else {
      out[name] = cut_with_ellipsis(utf8_lossy(value), kLoggedValueLimit);
    }
  }
  return out;
}

std::string redacted_url_for_log(std::string_view url) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  const std::size_t hash = url.find('#', q);
  // The query excludes both '?' and '#': in "/p?a=1#x" they stand at 2 and 6, so the length is 6 -
  // 2 - 1 = 3, giving "a=1".
  const std::string_view query = url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  std::string out(url.substr(0, q + 1));
  std::size_t pos = 0;
  bool first = true;
  // The bound is inclusive so that an empty last pair is still visited; "a=1&" therefore keeps its
  // trailing '&'.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(pos, amp - pos);
    if (!first) out.push_back('&');
    first = false;
    const std::size_t eq = pair.find('=');
    // Without '=' the name is the entire pair, which has no value to mask and is copied unchanged.
    const std::string_view name = pair.substr(0, eq);
    if (eq != std::string_view::npos && is_secret_query_name(name)) {
      out.append(name);
      out.push_back('=');
      out.append(kRedacted);
    } else {
      out.append(pair);
    }
    pos = amp + 1;
  }
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

}  // namespace tolvo::helper::transfer
