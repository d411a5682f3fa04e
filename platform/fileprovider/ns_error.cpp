/*
 * Turns domains, codes and errno values into errors with readable texts. The two factory functions
 * choose a Cocoa code for a failed system call, attach the path and wrap a POSIX error underneath.
 * Texts are not stored at that point: localizedDescription() builds them on each call from the
 * domain, code and file, unless a description was set explicitly. The setters change the object in
 * place and return it, so calls can be chained.
 */
#include "platform/fileprovider/ns_error.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace tolvo::platform::fileprovider {
namespace {

// Foundation's texts, with the file's name where it has one.
std::optional<std::string> cocoa_text(long code, const std::optional<std::filesystem::path>& file) {
  // Only the last path component is shown: for /a/b.txt the texts begin with The file “b.txt”.
  // Without a file they begin with plain "The file".
  const std::string name = file ? "“" + file->filename().string() + "”" : std::string();
  const std::string the_file = file ? "The file " + name : std::string("The file");
  switch (code) {
    case NSFileNoSuchFileError:
    case NSFileReadNoSuchFileError:
      return the_file + " couldn’t be opened because there is no such file.";
    case NSFileReadNoPermissionError:
      return the_file + " couldn’t be opened because you don’t have permission to view it.";
    case NSFileReadUnknownError:
      return the_file + " couldn’t be opened.";
    case NSFileWriteUnknownError:
      return the_file + " couldn’t be saved.";
    case NSFileWriteNoPermissionError:
      return file ? "You don’t have permission to save the file " + name + "."
                  : std::string("You don’t have permission to save the file.");
    case NSFileWriteInvalidFileNameError:
      return the_file + " couldn’t be saved because the file name is invalid.";
    case NSFileWriteFileExistsError:
      return the_file + " couldn’t be saved because a file with the same name already exists.";
    case NSFileWriteOutOfSpaceError:
      return the_file + " couldn’t be saved because there isn’t enough space.";
    case NSFileWriteVolumeReadOnlyError:
      return the_file + " couldn’t be saved because the volume is read only.";
    case NSCoderReadCorruptError:
      return "The data couldn’t be read because it isn’t in the correct format.";
    case NSCoderValueNotFoundError:
      return "The data couldn’t be read because it is missing.";
    default:
      // No text here makes localizedDescription() fall back to its general sentence with domain
      // and code.
      return std::nullopt;
  }
}

std::optional<std::string> file_provider_text(long code) {
  switch (code) {
    case NSFileProviderErrorSyncAnchorExpired:
      return "The sync anchor has expired.";
    case NSFileProviderErrorServerUnreachable:
      return "The server is unreachable.";
    case NSFileProviderErrorNoSuchItem:
      return "The file doesn’t exist.";
    default:
      return std::nullopt;
  }
}

NSError posix_error(int errno_value) {
  NSError e(NSPOSIXErrorDomain, errno_value);
  // Set explicitly because localizedDescription() has no table for the POSIX domain and would
  // otherwise show only the number.
  e.setLocalizedDescription(std::error_code(errno_value, std::generic_category()).message());
  return e;
}

}  // namespace

NSError::NSError(std::string domain, long code) : domain_(std::move(domain)), code_(code) {}

std::string NSError::localizedDescription() const {
  // An explicit entry wins even when it is an empty string. Otherwise the table of the matching
  // domain is asked, and last comes the general form: domain X with code 7 gives "The operation
  // couldn’t be completed. (X error 7.)".
  if (description_) return *description_;
  std::optional<std::string> text;
  if (domain_ == NSCocoaErrorDomain) text = cocoa_text(code_, file_);
  if (domain_ == NSFileProviderErrorDomain) text = file_provider_text(code_);
  if (text) return *text;
  return "The operation couldn’t be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

NSError& NSError::setLocalizedDescription(std::string text) {
  description_ = std::move(text);
  return *this;
}

NSError& NSError::setUnderlyingError(NSError underlying) {
  // Held by pointer because an NSError cannot contain another by value. Copies of this error share
  // the one underlying object, which is const and so cannot change beneath them.
  underlying_ = std::make_shared<const NSError>(std::move(underlying));
  return *this;
}

NSError& NSError::setLocalizedFailureReason(std::string text) {
  reason_ = std::move(text);
  return *this;
}

NSError& NSError::setDebugDescription(std::string text) {
  debug_ = std::move(text);
  return *this;
}

NSError& NSError::setFilePath(std::filesystem::path path) {
  file_ = std::move(path);
  return *this;
}

NSError& NSError::setBridgedValue(std::any value) {
  bridged_ = std::move(value);
  return *this;
}

NSError NSError::fileReadError(int errno_value, const std::filesystem::path& path) {
  // The general code stays unless a test below replaces it. EACCES, for instance, gives 257, while
  // EIO stays at 256.
  long code = NSFileReadUnknownError;
  if (errno_value == ENOENT || errno_value == ENOTDIR) code = NSFileReadNoSuchFileError;
  if (errno_value == EACCES || errno_value == EPERM) code = NSFileReadNoPermissionError;
  NSError e(NSCocoaErrorDomain, code);
  e.setFilePath(path).setUnderlyingError(posix_error(errno_value));
  return e;
}

NSError NSError::fileWriteError(int errno_value, const std::filesystem::path& path) {
  long code = NSFileWriteUnknownError;
  // A missing folder on the way to the target gives code 4 here, not the 260 that fileReadError()
  // uses for the same errno values.
  if (errno_value == ENOENT || errno_value == ENOTDIR) code = NSFileNoSuchFileError;
  if (errno_value == EACCES || errno_value == EPERM) code = NSFileWriteNoPermissionError;
  if (errno_value == EEXIST) code = NSFileWriteFileExistsError;
  if (errno_value == ENOSPC || errno_value == EDQUOT) code = NSFileWriteOutOfSpaceError;
  if (errno_value == EROFS) code = NSFileWriteVolumeReadOnlyError;
  NSError e(NSCocoaErrorDomain, code);
  // The errno value survives only in the underlying error, since several values can share one
  // Cocoa code: ENOSPC and EDQUOT both become 640.
  e.setFilePath(path).setUnderlyingError(posix_error(errno_value));
  return e;
}

}  // namespace tolvo::platform::fileprovider
