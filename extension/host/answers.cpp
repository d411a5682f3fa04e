/*
 * Turns items, results and errors into the JSON lines of the host's protocol and leaves the
 * writing to the caller. Both kinds of failure meet in error_line: a bad request is first made
 * into an NSError of the host's own domain, so a reader sees one error shape. The functions keep
 * no state between calls.
 */
#include "extension/host/answers.h"

namespace tolvo::extension::host {

namespace fp = platform::fileprovider;

common::Json item_json(const fp::NSFileProviderItem& item) {
  common::Json j;
  j["capabilities"] = item.capabilities().rawValue;
  j["filename"] = item.filename();
  const auto type = item.contentType();
  j["folder"] = type && type->conforms(fp::UTType::folder());
  j["identifier"] = item.itemIdentifier();
  j["parent"] = item.parentItemIdentifier();
  const auto size = item.documentSize();
  // An item without a size gives null, which keeps it apart from an empty file's 0.
  j["size"] = size ? common::Json(*size) : common::Json(nullptr);
  j["version"] = item.itemVersion().contentVersion;
  return j;
}

std::string result_line(const common::Json& id, const common::Json& result) {
  return common::dump_compact(common::Json{{"id", id}, {"ok", true}, {"result", result}});
}

std::string error_line(const common::Json& id, const fp::NSError& error) {
  common::Json e{{"code", error.code()}, {"description", error.localizedDescription()}, {"domain", error.domain()}};
  // A wrapped error keeps its cause on the error underneath.
  for (const fp::NSError* at = &error; at != nullptr; at = at->underlyingError().get()) {
    // The outermost reason wins. An error wrapped by tolvoFileProviderError has none of its own,
    // so the loop goes one level down and takes the original's.
    if (at->localizedFailureReason()) {
      e["reason"] = *at->localizedFailureReason();
      break;
    }
  }
  return common::dump_compact(common::Json{{"error", e}, {"id", id}, {"ok", false}});
}

std::string bad_request_line(const common::Json& id, const std::string& description) {
  fp::NSError e(kHostErrorDomain, kBadRequestCode);
  e.setLocalizedDescription(description);
  return error_line(id, e);
}

std::string signal_line(const std::string& container) {
  return common::dump_compact(common::Json{{"signal", container}});
}

std::string progress_line(const std::string& identifier, std::int64_t done, std::int64_t total) {
  return common::dump_compact(
      common::Json{{"progress", common::Json{{"done", done}, {"identifier", identifier}, {"total", total}}}});
}

}  // namespace tolvo::extension::host
