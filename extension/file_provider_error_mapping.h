// The one way the extension's failures reach the File Provider framework.
// The framework understands errors of its own domain and of the Cocoa domain;
// those pass unchanged. Everything else, above all the bridge client's
// BraskBridgeError, is wrapped in a File Provider error of the code the
// caller gives, with the original underneath; the bridge's own message then
// reaches the framework only as the failure reason of that original.
//
// Callers log their own failure line first. The mapping writes its
// diagnostics to the unified log only (category "tolvodiag"). Any thread.
#pragma once

#include <string>

#include "platform/fileprovider/ns_error.h"
#include "platform/fileprovider/unified_log.h"

namespace tolvo::extension {

// Unified log only: subsystem "com.drovane.tolvo.fileprovider.extension",
// category "tolvodiag". Made once, never destroyed.
[[nodiscard]] const platform::fileprovider::OSLog& tolvoDiagLogger();

// The text of an error for the log: the case of a BraskBridgeError
// ("BraskBridgeError.failed(<message>)", ".utf8Response", ".nilResponse"),
// otherwise the error's own description (domain, code and texts).
[[nodiscard]] std::string tolvoBridgeErrorDescription(const platform::fileprovider::NSError& error);

// tolvoFileProviderError(_:code:): File Provider and Cocoa errors unchanged;
// any other error becomes a File Provider error of `code` whose description
// is the original's and whose underlying error is the original. A bridge
// failure for what the bucket does not have (BraskBridgeError::notFound)
// becomes NSFileProviderErrorNoSuchItem instead of `code`. Never fails.
[[nodiscard]] platform::fileprovider::NSError tolvoFileProviderError(const platform::fileprovider::NSError& error,
                                                                     long code);

}  // namespace tolvo::extension
