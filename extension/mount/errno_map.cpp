#include "extension/mount/errno_map.h"

#include <cerrno>

namespace tolvo::extension::mount {

namespace fp = platform::fileprovider;

namespace {

int cocoa_errno(long code) noexcept {
  switch (code) {
    case fp::NSFileNoSuchFileError:
    case fp::NSFileReadNoSuchFileError:
      return ENOENT;
    case fp::NSFileReadNoPermissionError:
      return EACCES;
    // The extension answers a read-only domain with the write-permission
    // code; for a mount that is a read-only file system.
    case fp::NSFileWriteNoPermissionError:
    case fp::NSFileWriteVolumeReadOnlyError:
      return EROFS;
    case fp::NSFileWriteInvalidFileNameError:
      return EINVAL;
    case fp::NSFileWriteFileExistsError:
      return EEXIST;
    case fp::NSFileWriteOutOfSpaceError:
      return ENOSPC;
    default:
      return EIO;
  }
}

int file_provider_errno(long code) noexcept {
  switch (code) {
    case fp::NSFileProviderErrorNoSuchItem:
      return ENOENT;
    default:
      return EIO;
  }
}

}  // namespace

int errno_for(const fp::NSError& error) noexcept {
  const std::string& domain = error.domain();
  if (domain == fp::NSPOSIXErrorDomain) return error.code() > 0 ? static_cast<int>(error.code()) : EIO;
  if (domain == fp::NSCocoaErrorDomain) {
    // A file error carries the system call's errno underneath: it is the
    // more exact answer.
    if (const auto& under = error.underlyingError(); under && under->domain() == fp::NSPOSIXErrorDomain) {
      return errno_for(*under);
    }
    return cocoa_errno(error.code());
  }
  if (domain == fp::NSFileProviderErrorDomain) return file_provider_errno(error.code());
  return EIO;
}

}  // namespace tolvo::extension::mount
