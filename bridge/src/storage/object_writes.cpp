#include "bridge/src/storage/object_writes.h"

#include "bridge/src/items/item_path.h"
#include "bridge/src/xml/xml_events.h"
#include "common/text.h"

namespace tolvo::bridge::storage {
namespace {

bool blank(std::string_view text) { return common::trim_unicode_whitespace(text).empty(); }

// Stops at the first start tag: only the root's name matters.
class RootName : public xml::XmlEvents {
 public:
  void on_start(std::string_view name) override {
    if (!seen_) name_.assign(name);
    seen_ = true;
  }
  void on_end(std::string_view) override {}
  void on_text(std::string_view, std::string_view) override {}
  [[nodiscard]] bool done() const override { return seen_; }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  bool seen_ = false;
  std::string name_;
};

// A success status whose body says otherwise, as the status failures say it.
common::Status check_success_body(const http::HttpResponse& response, std::string_view action) {
  auto text = http::response_text(response);
  if (!text) return std::unexpected(common::with_prefix(text.error(), std::string(action) + " failed: "));
  if (!is_error_document(*text)) return {};
  http::RequestError e{http::RequestError::Kind::kStatus, static_cast<std::uint16_t>(response.status()), *text, {}};
  return std::unexpected(http::describe_request_error(e, action));
}

}  // namespace

bool is_error_document(std::string_view body) {
  RootName root;
  (void)xml::read_xml_events(body, root);
  return root.name() == "Error";
}

common::Status s3_put_object_exact(const config::S3Config& config, std::string_view key, std::string_view body,
                                   std::string_view content_type, const ProgressSink& progress,
                                   const sigv4::HeaderMap& extra_headers) {
  if (blank(key)) return core::general(common::Code::kInvalidArgument, "upload key cannot be empty");
  sigv4::HeaderMap headers = extra_headers;
  headers["content-type"] = std::string(content_type);
  const std::uint64_t length = body.size();
  if (progress) progress(0, length);
  ProgressReader reader(progress, body, 0, length);
  auto answer = http::execute_signed_request_reader(
      config, sigv4::s3_object_path(key), {}, headers, common::sha256_hex(body), length,
      [&reader](std::span<char> buffer) -> common::Result<std::size_t> { return reader.read(buffer); });
  if (!answer) return std::unexpected(http::describe_request_error(answer.error(), "PUT object"));
  if (progress) progress(length, length);
  return {};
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
  if (!id) return core::general(common::Code::kDataLoss, "multipart upload init response missing UploadId");
  return std::move(*id);
}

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

common::Status s3_complete_multipart(const config::S3Config& config, std::string_view key,
                                     std::string_view upload_id, const std::vector<CompletedPart>& parts) {
  const std::string doc = completion_document(parts);
  auto answer = http::execute_signed_request(config, "POST", sigv4::s3_object_path(key),
                                             {{"uploadId", std::string(upload_id)}},
                                             {{"content-type", "application/xml"}}, std::string_view(doc));
  if (!answer) return std::unexpected(http::describe_request_error(answer.error(), "complete multipart upload"));
  return check_success_body(*answer, "complete multipart upload");
}

void s3_abort_multipart(const config::S3Config& config, std::string_view key, std::string_view upload_id) {
  (void)http::execute_signed_request(config, "DELETE", sigv4::s3_object_path(key),
                                     {{"uploadId", std::string(upload_id)}}, {}, std::nullopt);
}

common::Status s3_copy_object_exact(const config::S3Config& config, std::string_view source_key,
                                    std::string_view destination_key) {
  if (blank(source_key) || blank(destination_key)) {
    return core::general(common::Code::kInvalidArgument, "source and destination keys are required");
  }
  const sigv4::HeaderMap headers = {
      {"x-amz-copy-source", "/" + config.bucket + "/" + sigv4::uri_encode_path(source_key)}};
  auto answer = http::execute_signed_request(config, "PUT", sigv4::s3_object_path(destination_key), {}, headers,
                                             std::string_view());
  if (!answer) return std::unexpected(http::describe_request_error(answer.error(), "copy object"));
  return check_success_body(*answer, "copy object");
}

common::Status s3_delete_object(const config::S3Config& config, std::string_view raw_key) {
  auto key = items::normalize_virtual_path(raw_key);
  if (!key) return std::unexpected(key.error());
  if (key->empty()) return core::general(common::Code::kInvalidArgument, "delete key cannot be empty");
  return s3_delete_object_exact(config, *key);
}

common::Status s3_delete_object_exact(const config::S3Config& config, std::string_view key) {
  if (blank(key)) return core::general(common::Code::kInvalidArgument, "delete key cannot be empty");
  auto answer = http::execute_signed_request(config, "DELETE", sigv4::s3_object_path(key), {}, {}, std::nullopt);
  if (answer) return {};
  if (answer.error().kind == http::RequestError::Kind::kStatus && answer.error().status == 404) {
    return core::not_found("object not found: " + std::string(key));
  }
  return std::unexpected(http::describe_request_error(answer.error(), "delete object"));
}

}  // namespace tolvo::bridge::storage
