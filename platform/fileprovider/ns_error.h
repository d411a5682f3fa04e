// Errors as the system hands them around (NSError): a domain, a code, a text
// for people and, for a wrapped error, the error underneath. The extension
// answers the File Provider framework with these values; the domains and
// codes below are the framework's and Foundation's own.
//
// An error converted from a value of the extension's own error types keeps
// that value (bridgedValue), the way a Swift error keeps its payload through
// the conversion, so that diagnostics can still tell its cases apart.
#pragma once

#include <any>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::platform::fileprovider {

inline constexpr char NSFileProviderErrorDomain[] = "NSFileProviderErrorDomain";
inline constexpr char NSCocoaErrorDomain[] = "NSCocoaErrorDomain";
inline constexpr char NSPOSIXErrorDomain[] = "NSPOSIXErrorDomain";

// NSFileProviderError.Code values the extension uses.
inline constexpr long NSFileProviderErrorSyncAnchorExpired = -1002;
inline constexpr long NSFileProviderErrorServerUnreachable = -1004;
inline constexpr long NSFileProviderErrorNoSuchItem = -1005;

// Cocoa error codes of file operations and of JSON decoding.
inline constexpr long NSFileNoSuchFileError = 4;
inline constexpr long NSFileReadUnknownError = 256;
inline constexpr long NSFileReadNoPermissionError = 257;
inline constexpr long NSFileReadNoSuchFileError = 260;
inline constexpr long NSFileWriteUnknownError = 512;
inline constexpr long NSFileWriteNoPermissionError = 513;
inline constexpr long NSFileWriteInvalidFileNameError = 514;
inline constexpr long NSFileWriteFileExistsError = 516;
inline constexpr long NSFileWriteOutOfSpaceError = 640;
inline constexpr long NSFileWriteVolumeReadOnlyError = 642;
inline constexpr long NSCoderReadCorruptError = 4864;
inline constexpr long NSCoderValueNotFoundError = 4865;

class NSError {
 public:
  NSError(std::string domain, long code);

  [[nodiscard]] const std::string& domain() const noexcept { return domain_; }
  [[nodiscard]] long code() const noexcept { return code_; }

  // The NSLocalizedDescriptionKey entry when there is one, otherwise
  // Foundation's text for the domain and code ("The operation couldn’t be
  // completed. (DOMAIN error CODE.)" for codes it has no text for).
  [[nodiscard]] std::string localizedDescription() const;

  // userInfo entries.
  [[nodiscard]] const std::optional<std::string>& localizedDescriptionEntry() const noexcept {
    return description_;
  }
  NSError& setLocalizedDescription(std::string text);
  [[nodiscard]] const std::shared_ptr<const NSError>& underlyingError() const noexcept {
    return underlying_;
  }
  NSError& setUnderlyingError(NSError underlying);
  // NSLocalizedFailureReasonErrorKey: why it failed, in words a caller can act
  // on (the description stays the general text of the domain and code).
  [[nodiscard]] const std::optional<std::string>& localizedFailureReason() const noexcept { return reason_; }
  NSError& setLocalizedFailureReason(std::string text);
  // NSDebugDescriptionKey: what exactly went wrong, for logs.
  [[nodiscard]] const std::optional<std::string>& debugDescription() const noexcept { return debug_; }
  NSError& setDebugDescription(std::string text);
  // NSFilePathErrorKey: the file a file error is about.
  [[nodiscard]] const std::optional<std::filesystem::path>& filePath() const noexcept { return file_; }
  NSError& setFilePath(std::filesystem::path path);

  // The value this error was converted from, if any (see the banner).
  [[nodiscard]] const std::any& bridgedValue() const noexcept { return bridged_; }
  NSError& setBridgedValue(std::any value);

  // Cocoa file errors for a failed system call on `path`, in Foundation's
  // mapping of errno values (the POSIX error underneath).
  [[nodiscard]] static NSError fileReadError(int errno_value, const std::filesystem::path& path);
  [[nodiscard]] static NSError fileWriteError(int errno_value, const std::filesystem::path& path);

 private:
  std::string domain_;
  long code_ = 0;
  std::optional<std::string> description_;
  std::shared_ptr<const NSError> underlying_;
  std::optional<std::string> reason_;
  std::optional<std::string> debug_;
  std::optional<std::filesystem::path> file_;
  std::any bridged_;
};

// The outcome of an operation that fails with a system error.
template <class T>
using NSResult = std::expected<T, NSError>;

}  // namespace tolvo::platform::fileprovider
