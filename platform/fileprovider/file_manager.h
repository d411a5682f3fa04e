// FileManager: the user's folders, the App Group containers and the few file
// operations the extension makes through Foundation, with failures as Cocoa
// file errors (NSError::fileReadError / fileWriteError). Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fileprovider/ns_error.h"

namespace tolvo::platform::fileprovider {

// URL resource values (NSURLFileSizeKey, NSURLIsRegularFileKey,
// NSURLIsDirectoryKey), read without following a final symbolic link.
struct URLResourceValues {
  std::optional<std::uint64_t> fileSize;
  bool isRegularFile = false;
  bool isDirectory = false;
};

class FileManager {
 public:
  FileManager() = delete;

  // The home folder as the platform reports it to the process: "HOME", or
  // the user's entry in the password database when "HOME" is unset or empty.
  [[nodiscard]] static std::filesystem::path homeDirectoryForCurrentUser();
  // "TMPDIR" when set and not empty, otherwise "/tmp".
  [[nodiscard]] static std::filesystem::path temporaryDirectory();
  // See app_group_containers.h.
  [[nodiscard]] static std::optional<std::filesystem::path>
  containerURLForSecurityApplicationGroupIdentifier(std::string_view groupIdentifier);

  // An existing folder counts as success. `posixPermissions` (the attribute
  // .posixPermissions) is the mode of every folder this call creates, before
  // the process's umask; without it they get 0777 before the umask. Folders
  // that exist already keep theirs.
  static NSResult<void> createDirectory(const std::filesystem::path& url, bool withIntermediateDirectories,
                                        std::optional<mode_t> posixPermissions = std::nullopt);
  [[nodiscard]] static bool fileExists(const std::filesystem::path& path);
  // An empty file (mode 0644 before the umask), replacing any file there.
  static bool createFile(const std::filesystem::path& path);
  // Removes a file, or a folder with everything in it.
  static NSResult<void> removeItem(const std::filesystem::path& url);
  // The whole file (Data(contentsOf:)).
  [[nodiscard]] static NSResult<std::string> contents(const std::filesystem::path& url);
  [[nodiscard]] static NSResult<URLResourceValues> resourceValues(const std::filesystem::path& url);
};

}  // namespace tolvo::platform::fileprovider
