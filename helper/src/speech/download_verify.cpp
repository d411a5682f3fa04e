#include "helper/src/speech/download_verify.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <system_error>

#include "common/atomic_file.h"
#include "common/hashing.h"
#include "common/http_client.h"
#include "common/system_error.h"
#include "helper/src/jobs/install_timeouts.h"
#include "helper/src/speech/path_names.h"

namespace tolvo::helper::speech {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kReportEvery = 100ms;
// Model hosts commonly answer with a redirect to their storage; the digest,
// not the address, decides what is accepted.
constexpr int kMaxRedirects = 10;

[[nodiscard]] std::unexpected<common::Error> failure(std::string message) {
  return common::fail(common::Code::kUnavailable, std::move(message));
}

// The plug-in reads system errors in the install documents with their number.
constexpr auto kErrnoText = common::ErrnoText::kDescriptionAndNumber;

[[nodiscard]] std::unexpected<common::Error> failure(std::string_view step, const common::Error& cause) {
  return failure(std::string(step) + cause.message);
}

bool digests_equal(std::string_view computed, std::string_view expected) {
  if (computed.size() != expected.size()) return false;
  for (std::size_t i = 0; i < computed.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(computed[i]) != lower(expected[i])) return false;
  }
  return true;
}

// The next address of a redirect: absolute as given, a path against the
// current address's origin or folder.
std::string resolve_location(const std::string& current, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  const auto scheme_end = current.find("://");
  const auto path_start = current.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  const std::string origin = current.substr(0, path_start);
  if (location.starts_with('/')) return origin + std::string(location);
  const std::string path = path_start == std::string::npos ? "/" : current.substr(path_start);
  return origin + path.substr(0, path.rfind('/') + 1) + std::string(location);
}

bool is_https(std::string_view address) {
  static constexpr std::string_view kScheme = "https://";
  if (address.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = address[i];
    if (((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
  }
  return true;
}

// A destination must name the file to write: "." or ".." at its end, a
// trailing "/" or an existing folder would put the download somewhere the
// caller never named.
std::optional<std::string> not_a_file_name(const std::filesystem::path& destination) {
  const std::string& text = destination.native();
  std::error_code ec;
  if (!file_name_bytes(destination) || text.ends_with('/') || std::filesystem::is_directory(destination, ec)) {
    return "destination " + text + " does not name a file";
  }
  return std::nullopt;
}

// Receives one response: a redirect is noted, a failure status refused
// before any byte is written, a body hashed and written as it comes.
class DownloadHandler : public common::HttpResponseHandler {
 public:
  DownloadHandler(const std::filesystem::path& folder, const std::string& name, const DownloadProgress& progress,
                  const std::string& url)
      : folder_(folder), name_(name), progress_(progress), url_(url) {}

  common::Status on_head(const common::HttpResponseHead& head) override {
    if (head.status >= 300 && head.status < 400) {
      if (auto location = head.header("location")) {
        redirect_ = std::string(*location);
        return {};
      }
    }
    if (head.status >= 400) {
      return refuse(failure("HTTP error: HTTP status " + std::to_string(head.status) + " for url (" + url_ + ")"));
    }
    announced_ = head.content_length;
    report(progress_.start);
    // Private to this download: a fresh name opened exclusively, so no other
    // file (or a link planted there) is ever written.
    auto made = common::SiblingTempFile::create(common::sibling_stem(folder_, ".inflight." + name_, ".inflight"), 0666,
                                                kErrnoText);
    if (!made) return refuse(failure("create tmp: ", made.error()));
    file_.emplace(std::move(*made));
    last_report_ = Clock::now();
    return {};
  }

  common::Status on_body(std::span<const char> chunk) override {
    if (redirect_) return {};
    const std::string_view bytes(chunk.data(), chunk.size());
    hash_.update(bytes);
    received_ += chunk.size();
    if (auto written = file_->write(bytes); !written) return refuse(failure("write: ", written.error()));
    maybe_report();
    return {};
  }

  void report(double percent) const {
    if (progress_.sink) progress_.sink(progress_.step, percent);
  }

  [[nodiscard]] const std::optional<std::string>& redirect() const { return redirect_; }
  // The failure this handler ended the transfer with, already worded; the
  // client's own failures are worded by the caller.
  [[nodiscard]] const std::optional<common::Error>& refusal() const { return refusal_; }
  // Present once a body is being received.
  [[nodiscard]] std::optional<common::SiblingTempFile>& file() { return file_; }
  [[nodiscard]] common::Sha256Stream& hash() { return hash_; }

 private:
  [[nodiscard]] std::unexpected<common::Error> refuse(std::unexpected<common::Error> failure) {
    refusal_ = failure.error();
    return failure;
  }

  // After each piece: at most one report per 100 ms, while the length is known.
  void maybe_report() {
    if (!progress_.sink || !announced_ || *announced_ == 0) return;
    if (Clock::now() - last_report_ < kReportEvery) return;
    const double share = std::min(1.0, static_cast<double>(received_) / static_cast<double>(*announced_));
    report(progress_.start + share * (progress_.end - progress_.start));
    last_report_ = Clock::now();
  }

  const std::filesystem::path& folder_;
  const std::string& name_;
  const DownloadProgress& progress_;
  const std::string& url_;
  std::optional<std::string> redirect_;
  std::optional<std::uint64_t> announced_;
  std::uint64_t received_ = 0;
  Clock::time_point last_report_;
  std::optional<common::SiblingTempFile> file_;
  common::Sha256Stream hash_;
  std::optional<common::Error> refusal_;
};

// A request that timed out, worded with the address and the time-out that
// ended it; the client's own text would name neither.
std::string timed_out_text(const std::string& address, const common::HttpSendDetail& detail,
                           const jobs::InstallTimeouts& timeouts) {
  const std::string stall = jobs::seconds_text(timeouts.stall);
  if (detail.head_received) return "read: no data received from " + address + " for " + stall + " (stall time-out)";
  if (detail.connecting) {
    return "GET " + address + ": no connection within " + jobs::seconds_text(timeouts.connect) + " (connect time-out)";
  }
  return "GET " + address + ": no answer within " + stall + " (stall time-out)";
}

}  // namespace

common::Status download_and_verify(const std::string& url, const std::filesystem::path& destination,
                                   std::string_view expected_sha256, const DownloadProgress& progress) {
  const auto folder = parent_folder(destination);
  if (!folder) return failure("no parent dir");
  if (auto refused = not_a_file_name(destination)) return failure(std::move(*refused));
  if (!folder->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) return failure("mkdir: ", common::error_from_errno(ec.value(), kErrnoText));
  }
  const std::string name = file_name_utf8(destination).value_or("download");
  const std::filesystem::path target = *folder / file_name_bytes(destination).value_or(name);

  // Without time-outs a server that stops sending would hold the install,
  // and its temporary file, for ever.
  const jobs::InstallTimeouts timeouts = jobs::install_timeouts();
  auto client = common::HttpClient::create({.connect_timeout = timeouts.connect,
                                            .read_timeout = timeouts.stall,
                                            .extra_ca_file = common::extra_ca_file_from_env()});
  if (!client) return failure("GET " + url + ": " + client.error().message);

  std::string address = url;
  for (int hop = 0;; ++hop) {
    DownloadHandler handler(*folder, name, progress, address);
    common::HttpSendDetail detail;
    common::HttpRequest request{.method = "GET", .url = address};
    auto head = client->send(request, handler, nullptr, &detail);
    if (!head) {
      if (handler.refusal()) return std::unexpected(*handler.refusal());
      const auto& message = head.error().message;
      if (head.error().code == common::Code::kDeadlineExceeded) {
        return failure(timed_out_text(address, detail, timeouts));
      }
      if (detail.head_received) return failure("read: " + message);
      return failure("GET " + address + ": " + message);
    }
    if (handler.redirect()) {
      if (hop + 1 > kMaxRedirects) return failure("GET " + url + ": too many redirects");
      std::string next = resolve_location(address, *handler.redirect());
      // What arrives is run or loaded as code: once on HTTPS, it stays there.
      if (is_https(address) && !is_https(next)) {
        return failure("GET " + address + ": redirect to " + next + " refused (not HTTPS)");
      }
      address = std::move(next);
      continue;
    }
    auto& file = handler.file();
    if (!file) return failure("GET " + address + ": no response body");
    if (auto closed = file->close(); !closed) return failure("write: ", closed.error());
    handler.report(progress.end);
    // Checked before anything is moved into place; a mismatch removes the
    // temporary file as the handler goes.
    const std::string computed = common::to_hex(handler.hash().finish());
    if (!digests_equal(computed, expected_sha256)) {
      return failure("sha256 mismatch: expected " + std::string(expected_sha256) + ", got " + computed);
    }
    if (auto placed = file->place(target); !placed) return failure("rename: ", placed.error());
    return {};
  }
}

bool file_matches_sha(const std::filesystem::path& path, std::string_view expected_sha256) {
  const auto digest = common::sha256_file_hex(path);
  return digest && digests_equal(*digest, expected_sha256);
}

}  // namespace tolvo::helper::speech
