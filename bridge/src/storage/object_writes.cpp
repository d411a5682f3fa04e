/*
 * Sends the signed S3 requests that write, copy and delete objects, and turns each answer into a
 * value or an error. Apart from the abort, whose outcome is dropped, a call first describes a
 * failed request under its action's name, then checks the body or the value it needs from the
 * answer. A multipart upload runs from initiation through its parts to completion, and the caller
 * carries the upload id and the part tags between those calls. The completion wait is the one
 * piece of state shared between calls, and a mutex guards it.
 */
#include "bridge/src/storage/object_writes.h"

#include <mutex>

#include "bridge/src/http/agents.h"
#include "bridge/src/items/item_path.h"
#include "bridge/src/storage/object_metadata.h"
#include "bridge/src/xml/xml_events.h"
#include "common/text.h"

namespace tolvo::bridge::storage {
namespace {

// Guards both durations as a pair, so a reader never gets the base of one setting with the
// per-part time of another.
std::mutex g_completion_wait_mu;
CompletionWait g_completion_wait;

// Keys made only of whitespace, Unicode spaces included, count as empty.
bool blank(std::string_view text) { return common::trim_unicode_whitespace(text).empty(); }

// Stops at the first start tag: only the root's name matters.
class RootName : public xml::XmlEvents {
 public:
  void on_start(std::string_view name) override {
    if (!name_) name_.emplace(name);
  }
  void on_end(std::string_view) override {}
  void on_text(std::string_view, std::string_view) override {}
  // True from the first start tag on, which makes read_xml_events stop there: a body that is
  // malformed further down still yields its root's name.
  [[nodiscard]] bool done() const override { return name_.has_value(); }
  [[nodiscard]] const std::optional<std::string>& name() const { return name_; }

 private:
  std::optional<std::string> name_;
};

// What a success status must come with before it counts.
enum class Confirmation {
  kNoErrorDocument,  // PUT, DELETE, completion: any body but an <Error> document
  kCopyResult,       // copy: a <CopyObjectResult> document and nothing else
};

// A success status whose body does not confirm it fails, as the status
// failures say it: the storage may report a failure after its status, and a
// copy that is not confirmed must not let a move delete its source.
common::Status confirm_success(const http::HttpResponse& response, std::string_view action, Confirmation rule) {
  // A body that cannot be read confirms nothing, so it fails the call despite the success status.
  auto text = http::response_text(response);
  if (!text) return std::unexpected(common::with_prefix(text.error(), std::string(action) + " failed: "));
  const std::optional<std::string> root = xml_root_name(*text);
  // A body without a root element gives nullopt, which differs from both names: an empty answer
  // therefore passes a PUT or DELETE but fails a copy.
  const bool confirmed = rule == Confirmation::kCopyResult ? root == "CopyObjectResult" : root != "Error";
  if (confirmed) return {};
  http::RequestError e{http::RequestError::Kind::kStatus, static_cast<std::uint16_t>(response.status()), *text, {}};
  return std::unexpected(http::describe_request_error(e, action));
}

// A missing tag and one that normalises to nothing both become nullopt, so callers never receive
// an empty string as a tag.
StoredTag stored_tag(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string tag = normalize_etag(*raw);
  if (tag.empty()) return std::nullopt;
  return tag;
}

}  // namespace

// The parse status is dropped because a body that is not XML just leaves the name unset. Leading
// blanks must go first, since XML allows a declaration only at the very start.
std::optional<std::string> xml_root_name(std::string_view body) {
  // Keep-alive blanks may come before the document.
  RootName root;
  (void)xml::read_xml_events(xml::trim_xml_space(body), root);
  return root.name();
}

common::Result<StoredTag> s3_put_object_exact(const config::S3Config& config, std::string_view key,
                                              std::string_view body, std::string_view content_type,
                                              const ProgressSink& progress, const sigv4::HeaderMap& extra_headers) {
  if (blank(key)) return core::general(common::Code::kInvalidArgument, "upload key cannot be empty");
  sigv4::HeaderMap headers = extra_headers;
  // Set after the extra headers are copied, so this value wins; s3_initiate_multipart fills its
  // map in the opposite order.
  headers["content-type"] = std::string(content_type);
  const std::uint64_t length = body.size();
  if (progress) progress(0, length);
  // This one request is the whole transfer, so the base is 0 and the total is the body's length.
  // The lambda below holds the reader by reference, which works because the reader lives on this
  // frame until the request returns.
  ProgressReader reader(progress, body, 0, length);
  auto answer = http::execute_signed_request_reader(
      config, sigv4::s3_object_path(key), {}, headers, common::sha256_hex(body), length,
      [&reader](std::span<char> buffer) -> common::Result<std::size_t> { return reader.read(buffer); });
  if (!answer) return std::unexpected(http::describe_request_error(answer.error(), "PUT object"));
  if (auto st = confirm_success(*answer, "PUT object", Confirmation::kNoErrorDocument); !st) {
    return std::unexpected(st.error());
  }
  // The reader may already have reported the full count when the body ran out. For an empty body
  // it reports nothing, and this call gives the closing (0, 0).
  if (progress) progress(length, length);
  return stored_tag(answer->header("etag"));
}

common::Result<std::string> s3_initiate_multipart(const config::S3Config& config, std::string_view key,
                                                  std::string_view content_type,
                                                  const sigv4::HeaderMap& extra_headers) {
  sigv4::HeaderMap headers = {{"content-type", std::string(content_type)}};
  for (const auto& [name, value] : extra_headers) headers[name] = value;
  auto answer = http::execute_signed_request(config, "POST", sigv4::s3_object_path(key), {{"uploads", ""}}, headers,
                                             std::string_view());
  if (!answer) return std::unexpected(http::describe_request_error(answer.error(), "initiate multipart upload"));
  auto text = http::response_text(*answer);
  if (!text) {
    return core::general(common::Code::kDataLoss, "read multipart init response failed: " + text.error().message);
  }
  auto id = xml::parse_first_xml_tag(*text, "UploadId");
  // Without the id no part can be sent and the upload can be neither completed nor aborted, so its
  // absence is a failure.
  if (!id) return core::general(common::Code::kDataLoss, "multipart upload init response missing UploadId");
  return std::move(*id);
}

// Puts back the quotes that s3_upload_part strips, so the tags must come in bare or they would be
// quoted twice.
std::string completion_document(const std::vector<CompletedPart>& parts) {
  std::string doc = "<CompleteMultipartUpload>";
  for (const auto& part : parts) {
    doc.append("<Part><PartNumber>")
        .append(std::to_string(part.number))
        .append("</PartNumber><ETag>\"")
        .append(part.etag)
        .append("\"</ETag></Part>");
  }
  doc.append("</CompleteMultipartUpload>");
  return doc;
}

std::chrono::milliseconds completion_read_timeout(std::size_t parts, const CompletionWait& wait) {
  // With the default wait, 100 parts give 120,000 + 100 * 2,000 = 320,000 ms. The cast keeps the
  // arithmetic signed, like the durations.
  return wait.base + wait.per_part * static_cast<std::int64_t>(parts);
}

void set_completion_wait(const CompletionWait& wait) {
  std::lock_guard<std::mutex> lock(g_completion_wait_mu);
  // A completion already under way keeps the wait it read when it built its client; later ones see
  // this value.
  g_completion_wait = wait;
}

CompletionWait completion_wait() {
  std::lock_guard<std::mutex> lock(g_completion_wait_mu);
  return g_completion_wait;
}

common::Result<StoredTag> s3_complete_multipart(const config::S3Config& config, std::string_view key,
                                                std::string_view upload_id, const std::vector<CompletedPart>& parts) {
  const std::string doc = completion_document(parts);
  // The storage agent's read time-out is fixed when it is built; this one
  // answer needs its own, so it goes on a client made for it.
  common::HttpClientOptions options = http::storage_agent_options();
  options.read_timeout = completion_read_timeout(parts.size(), completion_wait());
  // The client serves one request and ends with this call, so an idle connection would have no
  // later user.
  options.max_idle_total = 0;
  options.max_idle_per_host = 0;
  // Declared before the answer, so it is destroyed after it and is still there while the body is
  // read below.
  auto agent = common::HttpClient::create(options);
  if (!agent) return std::unexpected(common::with_prefix(agent.error(), "complete multipart upload failed: "));
  auto answer =
      http::execute_signed_request(config, "POST", sigv4::s3_object_path(key), {{"uploadId", std::string(upload_id)}},
                                   {{"content-type", "application/xml"}}, std::string_view(doc), {}, &*agent);
  if (!answer) return std::unexpected(http::describe_request_error(answer.error(), "complete multipart upload"));
  if (auto st = confirm_success(*answer, "complete multipart upload", Confirmation::kNoErrorDocument); !st) {
    return std::unexpected(st.error());
  }
  auto text = http::response_text(*answer);  // read whole by confirm_success
  // The object is stored by now, so an answer without a tag gives an empty StoredTag and not an
  // error.
  return stored_tag(text ? xml::parse_first_xml_tag(*text, "ETag") : std::nullopt);
}

common::Result<std::string> s3_upload_part(const config::S3Config& config, std::string_view key,
                                           std::string_view upload_id, std::uint32_t number,
                                           std::string_view payload_sha256_hex, std::uint64_t length,
                                           common::BodyReader body, const common::CancelToken* cancel) {
  auto answer = http::execute_signed_request_reader(
      config, sigv4::s3_object_path(key),
      {{"partNumber", std::to_string(number)}, {"uploadId", std::string(upload_id)}}, {}, payload_sha256_hex, length,
      std::move(body), nullptr, cancel);
  if (!answer) return std::unexpected(http::describe_request_error(answer.error(), "multipart part upload"));
  if (auto st = confirm_success(*answer, "multipart part upload", Confirmation::kNoErrorDocument); !st) {
    return std::unexpected(st.error());
  }
  // A missing header becomes an empty string and so meets the same check as an empty tag. The
  // string needs a name of its own because the trimmed view below points into it.
  const std::string raw_etag = answer->header("etag").value_or("");
  std::string_view etag = common::trim_unicode_whitespace(raw_etag);
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  // Unlike a plain PUT, a part must have a tag, because the completion document lists one for each
  // part.
  if (etag.empty()) return core::general(common::Code::kDataLoss, "multipart upload response missing ETag");
  return std::string(etag);
}

// The uploadId query is what makes this an abort: the same DELETE without it would remove the
// object stored under the key, as s3_delete_object_exact does.
void s3_abort_multipart(const config::S3Config& config, std::string_view key, std::string_view upload_id) {
  (void)http::execute_signed_request(config, "DELETE", sigv4::s3_object_path(key),
                                     {{"uploadId", std::string(upload_id)}}, {}, std::nullopt);
}

common::Status s3_copy_object_exact(const config::S3Config& config, std::string_view source_key,
                                    std::string_view destination_key) {
  if (blank(source_key) || blank(destination_key)) {
    return core::general(common::Code::kInvalidArgument, "source and destination keys are required");
  }
  // The source travels in a header and not in the request path, so its key is encoded here. Source
  // and destination share the configured bucket.
  const sigv4::HeaderMap headers = {
      {"x-amz-copy-source", "/" + config.bucket + "/" + sigv4::uri_encode_path(source_key)}};
  auto answer = http::execute_signed_request(config, "PUT", sigv4::s3_object_path(destination_key), {}, headers,
                                             std::string_view());
  if (!answer) return std::unexpected(http::describe_request_error(answer.error(), "copy object"));
  return confirm_success(*answer, "copy object", Confirmation::kCopyResult);
}

common::Status s3_delete_object(const config::S3Config& config, std::string_view raw_key) {
  auto key = items::normalize_virtual_path(raw_key);
  if (!key) return std::unexpected(key.error());
  // Checked after normalising, because a path that is not empty as given can still come down to
  // the root.
  if (key->empty()) return core::general(common::Code::kInvalidArgument, "delete key cannot be empty");
  return s3_delete_object_exact(config, *key);
}

common::Status s3_delete_object_exact(const config::S3Config& config, std::string_view key) {
  if (blank(key)) return core::general(common::Code::kInvalidArgument, "delete key cannot be empty");
  auto answer = http::execute_signed_request(config, "DELETE", sigv4::s3_object_path(key), {}, {}, std::nullopt);
  if (answer) return confirm_success(*answer, "delete object", Confirmation::kNoErrorDocument);
  // Only this status becomes the not-found kind, so callers can tell a missing object from a
  // deletion that failed. The kind is tested first, so the number counts only for status failures.
  if (answer.error().kind == http::RequestError::Kind::kStatus && answer.error().status == 404) {
    return core::not_found("object not found: " + std::string(key));
  }
  return std::unexpected(http::describe_request_error(answer.error(), "delete object"));
}

}  // namespace tolvo::bridge::storage
