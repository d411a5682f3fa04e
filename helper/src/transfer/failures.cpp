/*
 * Turns the ways a transfer can go wrong into Failure values, each pairing an error code with a
 * JSON object that has a "message". The builders differ in what else they record, such as time-out
 * flags or response details. failure_document then wraps any of them into the document a job
 * reports.
 */
#include "helper/src/transfer/failures.h"

#include <cstdint>
#include <utility>

#include "helper/src/transfer/body_text.h"

namespace tolvo::helper::transfer {
namespace {

using common::Json;

// Header values go into documents only when they are plain visible ASCII.
std::string printable_header(const common::HttpResponseHead& head, std::string_view name) {
  // A missing header and one with a disallowed byte both give an empty string; a single such byte
  // discards the whole value. Tab is the only control character accepted.
  auto value = head.header(name);
  if (!value) return {};
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return std::string(*value);
}

}  // namespace

Failure plain_failure(common::Code code, std::string message) {
  Json o = Json::object();
  o["message"] = std::move(message);
  return Failure{code, std::move(o)};
}

Failure cancelled_failure() { return plain_failure(common::Code::kCancelled, "cancelled"); }

Failure transport_failure(const common::Error& error, const common::HttpSendDetail& detail) {
  Json o = Json::object();
  // The error text is made valid UTF-8 first, since it ends up in a JSON document.
  o["message"] = "HTTP request failed: " + utf8_lossy(error.message);
  o["timeout"] = detail.timed_out;
  o["connect"] = detail.connecting;
  return Failure{error.code, std::move(o)};
}

Failure status_failure(const common::HttpResponseHead& head, std::string_view body_bytes) {
  const std::string_view text = status_text(head.status);
  Json o = Json::object();
  o["status_code"] = static_cast<std::uint16_t>(head.status);
  o["status_text"] = text;
  o["request_id"] = printable_header(head, "x-amz-request-id");
  o["host_id"] = printable_header(head, "x-amz-id-2");
  o["response_content_type"] = printable_header(head, "content-type");
  o["response_body_preview"] = body_preview(body_bytes, kSinglePreviewLimit);
  o["message"] = "HTTP " + std::to_string(head.status) + " " + std::string(text);
  return Failure{status_code_meaning(head.status), std::move(o)};
}

Failure batch_status_failure(common::Code code, std::string message, std::string_view body_bytes) {
  Json o = Json::object();
  o["message"] = std::move(message);
  o["response_body_preview"] = body_preview(body_bytes, kBatchPreviewLimit);
  return Failure{code, std::move(o)};
}

common::Code status_code_meaning(int status) {
  using common::Code;
  switch (status) {
    case 400:
      return Code::kInvalidArgument;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kNotFound;
    case 408:
    case 504:
      return Code::kDeadlineExceeded;
    case 429:
      return Code::kUnavailable;
    default:
      return status >= 500 ? Code::kUnavailable : Code::kFailedPrecondition;
  }
}

Json failure_document(const Failure& failure, std::string_view fallback) {
  Json doc = Json::object();
  doc["ok"] = false;
  const auto it = failure.object.find("message");
  // The fallback covers a message that is absent or not a string. The failure's object is passed
  // on whole under "details" either way.
  doc["message"] = (it != failure.object.end() && it->is_string()) ? it->get<std::string>() : std::string(fallback);
  doc["details"] = failure.object;
  return doc;
}

}  // namespace tolvo::helper::transfer
