#include "extension/file_provider_error_mapping.h"

#include <any>

#include "extension/brask_bridge.h"

namespace tolvo::extension {
namespace {

namespace fp = platform::fileprovider;

// NSError's own description: "Error Domain=D Code=C "text"" and, where a
// decoder or file operation said more, its details.
std::string error_description(const fp::NSError& error) {
  std::string out = "Error Domain=" + error.domain() + " Code=" + std::to_string(error.code()) + " \"" +
                    error.localizedDescription() + "\"";
  std::string info;
  if (error.debugDescription()) info += "NSDebugDescription=" + *error.debugDescription();
  if (error.localizedFailureReason()) {
    info += std::string(info.empty() ? "" : ", ") + "NSLocalizedFailureReason=" + *error.localizedFailureReason();
  }
  if (error.filePath()) info += std::string(info.empty() ? "" : ", ") + "NSFilePath=" + error.filePath()->string();
  if (error.underlyingError()) {
    info += std::string(info.empty() ? "" : ", ") + "NSUnderlyingError=" + error_description(*error.underlyingError());
  }
  if (!info.empty()) out += " UserInfo={" + info + "}";
  return out;
}

}  // namespace

const fp::OSLog& tolvoDiagLogger() {
  static const auto* log = new fp::OSLog("com.drovane.tolvo.fileprovider.extension", "tolvodiag");
  return *log;
}

std::string tolvoBridgeErrorDescription(const fp::NSError& error) {
  if (const auto* bridge = std::any_cast<BraskBridgeError>(&error.bridgedValue())) {
    switch (bridge->kind) {
      case BraskBridgeError::Case::failed:
        return "BraskBridgeError.failed(" + bridge->message + ")";
      case BraskBridgeError::Case::utf8Response:
        return "BraskBridgeError.utf8Response";
      case BraskBridgeError::Case::nilResponse:
        return "BraskBridgeError.nilResponse";
    }
  }
  return error_description(error);
}

fp::NSError tolvoFileProviderError(const fp::NSError& error, long code) {
  tolvoDiagLogger().log(fp::OSLogType::error, "bridge operation failed: " + tolvoBridgeErrorDescription(error));
  if (error.domain() == fp::NSFileProviderErrorDomain || error.domain() == fp::NSCocoaErrorDomain) {
    tolvoDiagLogger().log(fp::OSLogType::error, "native provider error domain=" + error.domain() +
                                                    " code=" + std::to_string(error.code()));
    return error;
  }
  // What the bucket does not have is the framework's "no such item", whatever
  // the caller would answer for other failures: a caller may treat an item
  // already gone as done, which it must never do for a network failure.
  if (const auto* bridge = std::any_cast<BraskBridgeError>(&error.bridgedValue());
      bridge != nullptr && bridge->notFound) {
    code = fp::NSFileProviderErrorNoSuchItem;
  }
  fp::NSError wrapped(fp::NSFileProviderErrorDomain, code);
  wrapped.setLocalizedDescription(error.localizedDescription());
  wrapped.setUnderlyingError(error);
  return wrapped;
}

}  // namespace tolvo::extension
