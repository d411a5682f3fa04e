// S3TestBed: a real S3-compatible server on loopback for integration tests:
// moto behind our front (tests/support/s3bed/s3bed.py), which recomputes every
// request's AWS Signature V4 with botocore and refuses a wrong one with 403
// SignatureDoesNotMatch, serves TLS with a CA made at start-up, maps virtual
// hosts (BUCKET.s3.localhost:PORT, BUCKET.localhost:PORT) to path style, injects
// faults and logs every request.
//
//   auto bed = S3TestBed::start({.buckets = {"media"}});          // TLS by default
//   ASSERT_TRUE(bed) << bed.error().message;
//   ASSERT_TRUE(bed->put_object("media", "in/a b.txt", "hello"));   // set-up, unchecked
//   auto get = bed->sign({.method = "GET", .url = bed->virtual_host_url("media", "in/a b.txt")});
//   // ... hand get->url / get->headers to the code under test, with bed->ca_file() ...
//   auto log = bed->requests();                                     // what reached the bed
//   for (const auto& r : *log) EXPECT_EQ(r.signature, "ok") << r.method << " " << r.path;
//   ASSERT_TRUE(bed->add_fault({.method = "PUT", .path = "^/media/", .action = FaultAction::kReset}));
//   ASSERT_TRUE(bed->add_fault({.method = "PUT", .action = FaultAction::kHold}));  // ... release_held()
//
// libcurl resolves *.localhost to loopback by itself; the certificate names
// localhost, 127.0.0.1, ::1, s3.localhost and, for each bucket in the options,
// BUCKET.localhost and BUCKET.s3.localhost. Each bed is private (own ports,
// own folder) so tests can run in parallel. The destructor stops the servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "tests/support/fault_rule.h"
#include "tests/support/python_service.h"
#include "tests/support/waiting.h"

namespace tolvo::test_support {

struct S3TestBedOptions {
  bool tls = true;
  std::vector<std::string> buckets{};  // named in the certificate
  bool create_buckets = true;          // and created before start() returns
  std::string access_key{};            // empty: the bed's built-in test credentials
  std::string secret_key{};
  std::string region{};  // empty: us-east-1
  std::chrono::milliseconds start_timeout = kWaitGuard;  // a guard: moto starts slowly on a busy machine
  bool verbose = false;  // the bed logs each request to stderr
  // Keep moto's own multipart completion even where the bed's leaner one
  // would stand in for it: to compare the two.
  bool moto_completion = false;
};

enum class SignMode { kPresigned, kHeaders };

// A request to sign as the FileMaker plug-in would (botocore, in sign.py).
struct SignParams {
  std::string method = "GET";
  std::string url{};  // path percent-encoded as it will be sent (see encode_key)
  SignMode mode = SignMode::kPresigned;
  std::map<std::string, std::string> headers{};  // extra headers, signed and to be sent
  std::string payload_hash{};                    // kHeaders: "UNSIGNED-PAYLOAD" (default) or hex
  std::filesystem::path payload_file{};          // kHeaders: sign this file's SHA-256 instead
  int expires_seconds = 3600;                    // kPresigned
  std::string amz_date{};                        // "YYYYMMDDTHHMMSSZ": sign as of then
  std::string access_key{};                      // empty: the bed's (set one to sign wrongly)
  std::string secret_key{};
  std::string region{};
};

// What to send: the URL (presigned: with the signature in its query) and the
// headers (presigned: the extra headers; kHeaders: those plus X-Amz-Date,
// X-Amz-Content-SHA256 and Authorization).
struct SignedRequest {
  std::string url{};
  std::map<std::string, std::string> headers{};
};

// One request as the bed saw it. signature: "ok", "bad", "missing" (unsigned)
// or "expired" (presigned, right signature, too late); auth: "header",
// "presigned" or "none"; status 0 when no answer was sent (reset).
struct LoggedRequest {
  std::string method{};
  std::string host{};
  std::string path{};     // as received
  std::string query{};    // as received
  std::string s3_path{};  // path style: /BUCKET/KEY
  std::string bucket{};
  std::string key{};  // decoded
  std::string auth{};
  std::string signature{};
  std::string reason{};  // why a signature was refused
  std::string content_sha256{};
  std::string fault{};  // action of the fault rule applied, or empty
  int status = 0;
  std::uint64_t bytes_in = 0;
  std::map<std::string, std::string> headers{};  // lower-case names; authorization redacted
};

struct ObjectInfo {
  std::uint64_t size = 0;
  std::string etag{};
  std::string content_type{};
  std::string last_modified{};
  std::map<std::string, std::string> metadata{};  // x-amz-meta-* headers, names lower-case
};

struct ObjectSummary {
  std::string key{};
  std::uint64_t size = 0;
  std::string etag{};
};

// A multipart upload begun and neither completed nor aborted: its parts stay
// in the bed until it is.
struct UploadSummary {
  std::string key{};
  std::string upload_id{};
};

class S3TestBed {
 public:
  // Also points the bridge's address look-ups at loopback in this process
  // (keep_address_lookups_on_loopback). Errors: kNotFound (no python3),
  // kUnavailable (the bed did not start; the message has its stderr).
  [[nodiscard]] static common::Result<S3TestBed> start(const S3TestBedOptions& options = {});

  S3TestBed(S3TestBed&&) noexcept = default;
  S3TestBed& operator=(S3TestBed&&) noexcept = default;
  ~S3TestBed() = default;

  [[nodiscard]] const std::string& endpoint() const noexcept {
    return endpoint_;
  }  // scheme://127.0.0.1:PORT
  [[nodiscard]] int port() const noexcept { return port_; }
  [[nodiscard]] bool tls() const noexcept { return tls_; }
  [[nodiscard]] const std::filesystem::path& ca_file() const noexcept {
    return ca_file_;
  }  // empty without TLS
  [[nodiscard]] const std::string& access_key() const noexcept { return access_key_; }
  [[nodiscard]] const std::string& secret_key() const noexcept { return secret_key_; }
  [[nodiscard]] const std::string& region() const noexcept { return region_; }
  [[nodiscard]] const std::string& moto_endpoint() const noexcept { return moto_endpoint_; }
  [[nodiscard]] const std::string& moto_version() const noexcept { return moto_version_; }
  // Who assembles a completed multipart upload: "ours" (the bed's lean
  // completion, used where moto's source is the one it was written for) or
  // "moto" (moto's own). A big upload's time on the bed depends on it.
  [[nodiscard]] const std::string& multipart_completion() const noexcept { return multipart_completion_; }
  [[nodiscard]] std::filesystem::path ready_file() const { return service_->ready_file(); }
  // "s3.localhost:PORT": a virtual-hosted request goes to BUCKET + "." + domain().
  [[nodiscard]] std::string domain() const;
  [[nodiscard]] std::string virtual_host_url(std::string_view bucket, std::string_view key) const;
  [[nodiscard]] std::string path_style_url(std::string_view bucket, std::string_view key) const;
  // Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ / (S3 object paths).
  [[nodiscard]] static std::string encode_key(std::string_view key);

  // Signs with botocore in a python3 child (about 0.3 s; sign_all signs many
  // in one child). Errors: kInvalidArgument with sign.py's complaint.
  [[nodiscard]] common::Result<SignedRequest> sign(const SignParams& params) const;
  [[nodiscard]] common::Result<std::vector<SignedRequest>> sign_all(
      const std::vector<SignParams>& all_params) const;

  // Returns the rule's id.
  [[nodiscard]] common::Result<int> add_fault(const FaultRule& rule);
  // Clearing the rules also lets every held request go on.
  [[nodiscard]] common::Status clear_faults();
  // Lets every request held by a kHold rule go on (the rules stay).
  [[nodiscard]] common::Status release_held();
  [[nodiscard]] common::Result<std::vector<LoggedRequest>> requests() const;
  [[nodiscard]] common::Status clear_requests();

  // Set-up and inspection straight to moto: no signature, not logged, no
  // faults. Errors: kNotFound (no such bucket or key), kFailedPrecondition
  // (any other refusal, with moto's answer), kUnavailable.
  [[nodiscard]] common::Status create_bucket(std::string_view bucket);
  [[nodiscard]] common::Status put_object(std::string_view bucket, std::string_view key,
                                          std::string_view bytes,
                                          const std::map<std::string, std::string>& headers = {});
  [[nodiscard]] common::Status put_object_file(
      std::string_view bucket, std::string_view key, const std::filesystem::path& file,
      const std::map<std::string, std::string>& headers = {});
  [[nodiscard]] common::Result<std::string> get_object(std::string_view bucket,
                                                       std::string_view key) const;
  [[nodiscard]] common::Result<ObjectInfo> head_object(std::string_view bucket,
                                                       std::string_view key) const;
  [[nodiscard]] common::Status delete_object(std::string_view bucket, std::string_view key);
  [[nodiscard]] common::Result<std::vector<ObjectSummary>> list_objects(
      std::string_view bucket, std::string_view prefix = "") const;
  [[nodiscard]] common::Result<std::vector<UploadSummary>> list_uploads(std::string_view bucket) const;
  // An upload already gone is not an error.
  [[nodiscard]] common::Status abort_upload(std::string_view bucket, const UploadSummary& upload);

  // The bed's resident memory, the front's and moto's, from /proc: what a
  // long run of uploads must not make grow. Errors: kUnavailable.
  [[nodiscard]] common::Result<std::uint64_t> resident_bytes() const;

 private:
  S3TestBed() = default;
  [[nodiscard]] std::string scheme() const { return tls_ ? "https" : "http"; }

  std::unique_ptr<PythonService> service_;
  std::string endpoint_;
  int port_ = 0;
  bool tls_ = false;
  std::filesystem::path ca_file_;
  std::string access_key_;
  std::string secret_key_;
  std::string region_;
  std::string moto_endpoint_;
  std::string moto_version_;
  std::string multipart_completion_;
  int pid_ = 0;  // the front's; moto is its child
};

}  // namespace tolvo::test_support
