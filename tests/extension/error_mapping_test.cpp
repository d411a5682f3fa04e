// What the framework receives for each kind of failure, and what the
// diagnostics log says about it.
#include "extension/brask_bridge.h"
#include "extension/file_provider_error_mapping.h"
#include "platform/fileprovider/json_coding.h"
#include "tests/extension/extension_test_support.h"

namespace tolvo::extension::test {
namespace {

// One row of the mapping table: the error and code handed to tolvoFileProviderError, then the
// domain, code, wrapping and log text expected back. A new kind of failure needs just one more
// row, since the loop below runs the same checks on them all.
struct MappingCase {
  const char* name;
  fp::NSError error;
  // Passed as the second argument. It does not always come out again: the read-only row gives
  // -1004 and still expects 513.
  long code;
  // What comes out.
  const char* domain;
  // Differs from code where the error itself decides. The bucket-miss row gives -1004 and expects
  // -1005, while the POSIX row gives -1000 and gets -1000 back.
  long outCode;
  // Chooses which half of the loop's checks applies: the original kept as the underlying error, or
  // the original's own domain and code passed through.
  bool wrapped;
  const char* logged;  // in "bridge operation failed: ..."
};

// Sets the description by hand, because the expected log line quotes it in full and the unwrapped
// result must carry the same text.
fp::NSError read_only_error() {
  fp::NSError e(fp::NSCocoaErrorDomain, fp::NSFileWriteNoPermissionError);
  e.setLocalizedDescription("This FileProvider domain is read-only.");
  return e;
}

class ErrorMapping : public ExtensionWorld {};

// The table covers three outcomes. Bridge and POSIX errors come out in the file provider domain
// with the original underneath. Cocoa and file provider errors keep their own domain and code. A
// bridge failure built with the third field set to true turns the given -1004 into -1005.
TEST_F(ErrorMapping, OnlyErrorsOutsideTheFrameworksDomainsAreWrapped) {
  const MappingCase cases[] = {
      {"bridge failure", BraskBridgeError{BraskBridgeError::Case::failed, "item not found: docs/x"}.nsError(), -1004,
       fp::NSFileProviderErrorDomain, -1004, true, "BraskBridgeError.failed(item not found: docs/x)"},
      {"bridge failure of what the bucket does not have",
       BraskBridgeError{BraskBridgeError::Case::failed, "object not found: docs/x", true}.nsError(), -1004,
       fp::NSFileProviderErrorDomain, -1005, true, "BraskBridgeError.failed(object not found: docs/x)"},
      {"not UTF-8", BraskBridgeError{BraskBridgeError::Case::utf8Response, {}}.nsError(), -1004,
       fp::NSFileProviderErrorDomain, -1004, true, "BraskBridgeError.utf8Response"},
      {"null answer", BraskBridgeError{BraskBridgeError::Case::nilResponse, {}}.nsError(), -1004,
       fp::NSFileProviderErrorDomain, -1004, true, "BraskBridgeError.nilResponse"},
      {"read-only", read_only_error(), -1004, fp::NSCocoaErrorDomain, 513, false,
       "Error Domain=NSCocoaErrorDomain Code=513 \"This FileProvider domain is read-only.\""},
      {"decoder", fp::parseJSON("{").error(), -1004, fp::NSCocoaErrorDomain, 4864, false,
       "Error Domain=NSCocoaErrorDomain Code=4864 \"The data couldn’t be read because it isn’t in the correct "
       "format.\" UserInfo={NSDebugDescription=The given data was not valid JSON.}"},
      {"own domain keeps its code", fp::NSError(fp::NSFileProviderErrorDomain, -1002), -1004,
       fp::NSFileProviderErrorDomain, -1002, false,
       "Error Domain=NSFileProviderErrorDomain Code=-1002 \"The sync anchor has expired.\""},
      {"other domain takes the code given", fp::NSError(fp::NSPOSIXErrorDomain, 5), -1000,
       fp::NSFileProviderErrorDomain, -1000, true, "Error Domain=NSPOSIXErrorDomain Code=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the "native provider error" line left by an unwrapped row would still be there
    // when a later wrapped row checks that no such line exists. The POSIX row, for one, comes
    // right after an unwrapped one.
    log_->clear();
    const fp::NSError out = tolvoFileProviderError(c.error, c.code);
    EXPECT_EQ(out.domain(), c.domain);
    EXPECT_EQ(out.code(), c.outCode);
    EXPECT_TRUE(diag_contains(std::string("bridge operation failed: ") + c.logged));
    if (c.wrapped) {
      // Has to be fatal, as the next lines dereference the optional.
      ASSERT_TRUE(out.underlyingError());
      EXPECT_EQ(out.underlyingError()->domain(), c.error.domain());
      EXPECT_EQ(out.underlyingError()->code(), c.error.code());
      // The framework sees the original's description; a bridge message
      // stays in the logs.
      EXPECT_EQ(out.localizedDescription(), c.error.localizedDescription());
      // That log line belongs to errors handed on as they are, so a wrapped one must not write it.
      EXPECT_FALSE(diag_contains("native provider error"));
    } else {
      // Nothing is nested here: the result stands for the original itself, and the log names the
      // same domain and code that the framework receives.
      EXPECT_FALSE(out.underlyingError());
      EXPECT_EQ(out.localizedDescription(), c.error.localizedDescription());
      EXPECT_TRUE(diag_contains("native provider error domain=" + std::string(c.domain) +
                                " code=" + std::to_string(c.outCode)));
    }
  }
}

// Follows one bridge message to the places where it may and may not appear: absent from the outer
// error's description and reason, present as the failure reason one level down, absent from the
// plug-in's log file.
TEST_F(ErrorMapping, TheBridgesMessageTravelsAsTheFailureReasonUnderneath) {
  const auto out = tolvoFileProviderError(
      BraskBridgeError{BraskBridgeError::Case::failed, "copy object failed (500): secret/path"}.nsError(), -1004);
  // Domain, code and description are the mapping's as ever; the cause rides
  // on the bridge error underneath, where a caller can read it.
  EXPECT_EQ(out.localizedDescription(),
            "The operation couldn’t be completed. (TolvoFileProviderExtension.BraskBridgeError error 0.)");
  // A caller that wants the cause has to go down to the underlying error, as the outer one gives
  // no reason of its own.
  EXPECT_FALSE(out.localizedFailureReason());
  ASSERT_TRUE(out.underlyingError());
  EXPECT_EQ(out.underlyingError()->domain(), "TolvoFileProviderExtension.BraskBridgeError");
  EXPECT_EQ(out.underlyingError()->localizedFailureReason(), "copy object failed (500): secret/path");
  EXPECT_EQ(out.underlyingError()->localizedDescription(), out.localizedDescription());
  // Diagnostics go to the unified log only, never to the plug-in's file.
  EXPECT_EQ(plugin_log_text().find("secret/path"), std::string::npos);

  // These two kinds are built without a message, yet a reader of the failure reason must still
  // find some text there.
  for (const auto kind : {BraskBridgeError::Case::utf8Response, BraskBridgeError::Case::nilResponse}) {
    const auto error = BraskBridgeError{kind, {}}.nsError();
    ASSERT_TRUE(error.localizedFailureReason());
    EXPECT_FALSE(error.localizedFailureReason()->empty());
  }
}

}  // namespace
}  // namespace tolvo::extension::test
