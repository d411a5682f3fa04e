#include "helper/src/speech/download_verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <span>
#include <memory>
#include <optional>
#include <system_error>

#include "common/http_client.h"
#include "helper/src/speech/os_error.h"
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

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
  }
  void update(std::span<const char> bytes) {
    if (ctx_) EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
  }
  // Empty when OpenSSL could not hash, which no expected digest matches.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1 || len != 32) return {};
    return hex_encode(std::span<const unsigned char, 32>(md, 32));
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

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

// A private temporary file beside the destination: a fresh name opened
// exclusively, so no other file (or a link planted there) is ever written.
struct TempFile {
  std::filesystem::path path;
  int fd = -1;

  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
  // The file is in place: nothing to remove any more.
  void keep() { path.clear(); }
};

common::Status create_temp(const std::filesystem::path& folder, const std::string& name, TempFile& out) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return failure("create tmp: " + os_error_text(errno));
    }
    std::string suffix;
    for (const unsigned char b : random) {
      suffix += "0123456789abcdef"[b >> 4];
      suffix += "0123456789abcdef"[b & 0xF];
    }
    const std::filesystem::path candidate = folder / (".inflight." + name + "." + suffix);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      out.path = candidate;
      out.fd = fd;
      return {};
    }
    if (errno != EEXIST) return failure("create tmp: " + os_error_text(errno));
  }
  return failure("create tmp: " + os_error_text(EEXIST));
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
      return failure("HTTP error: HTTP status " + std::to_string(head.status) + " for url (" + url_ + ")");
    }
    announced_ = head.content_length;
    report(progress_.start);
    if (auto made = create_temp(folder_, name_, file_); !made) {
      write_error_ = true;
      return made;
    }
    last_report_ = Clock::now();
    return {};
  }

  common::Status on_body(std::span<const char> chunk) override {
    if (redirect_) return {};
    hash_.update(chunk);
    received_ += chunk.size();
    while (!chunk.empty()) {
      const ssize_t n = ::write(file_.fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_error_ = true;
        return failure("write: " + os_error_text(errno));
      }
      chunk = chunk.subspan(static_cast<std::size_t>(n));
    }
    maybe_report();
    return {};
  }

  void report(double percent) const {
    if (progress_.sink) progress_.sink(progress_.step, percent);
  }

  [[nodiscard]] const std::optional<std::string>& redirect() const { return redirect_; }
  [[nodiscard]] bool write_error() const { return write_error_; }
  [[nodiscard]] TempFile& file() { return file_; }
  [[nodiscard]] Sha256& hash() { return hash_; }

 private:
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
  TempFile file_;
  Sha256 hash_;
  bool write_error_ = false;
};

}  // namespace

std::string hex_encode(std::span<const unsigned char, 32> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

common::Status download_and_verify(const std::string& url, const std::filesystem::path& destination,
                                   std::string_view expected_sha256, const DownloadProgress& progress) {
  const auto folder = parent_folder(destination);
  if (!folder) return failure("no parent dir");
  if (!folder->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) return failure("mkdir: " + os_error_text(ec));
  }
  const std::string name = file_name_utf8(destination).value_or("download");
  const std::filesystem::path target = *folder / file_name_bytes(destination).value_or(name);

  auto client = common::HttpClient::create({.extra_ca_file = common::extra_ca_file_from_env()});
  if (!client) return failure("GET " + url + ": " + client.error().message);

  std::string address = url;
  for (int hop = 0;; ++hop) {
    DownloadHandler handler(*folder, name, progress, address);
    common::HttpSendDetail detail;
    common::HttpRequest request{.method = "GET", .url = address};
    auto head = client->send(request, handler, nullptr, &detail);
    if (!head) {
      const auto& message = head.error().message;
      if (handler.write_error() || message.starts_with("HTTP error: ")) return std::unexpected(head.error());
      if (detail.head_received) return failure("read: " + message);
      return failure("GET " + address + ": " + message);
    }
    if (handler.redirect()) {
      if (hop + 1 > kMaxRedirects) return failure("GET " + url + ": too many redirects");
      address = resolve_location(address, *handler.redirect());
      continue;
    }
    TempFile& file = handler.file();
    if (::close(std::exchange(file.fd, -1)) != 0) return failure("write: " + os_error_text(errno));
    handler.report(progress.end);
    const std::string computed = handler.hash().hex();
    if (!digests_equal(computed, expected_sha256)) {
      return failure("sha256 mismatch: expected " + std::string(expected_sha256) + ", got " + computed);
    }
    if (::rename(file.path.c_str(), target.c_str()) != 0) return failure("rename: " + os_error_text(errno));
    file.keep();
    return {};
  }
}

bool file_matches_sha(const std::filesystem::path& path, std::string_view expected_sha256) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Sha256 hash;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    hash.update(std::span<const char>(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return digests_equal(hash.hex(), expected_sha256);
}

}  // namespace tolvo::helper::speech
