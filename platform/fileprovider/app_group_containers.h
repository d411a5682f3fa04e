// Which App Group containers the platform knows, and where they are: what
// FileManager.containerURL(forSecurityApplicationGroupIdentifier:) answers.
//
// On macOS the answer follows from the program's code signature. Here the
// program that hosts the extension decides: by default the platform knows no
// group (as for an unsigned program), and a host installs the groups that the
// extension is entitled to. Tests install their own folders.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::platform::fileprovider {

class AppGroupContainers {
 public:
  virtual ~AppGroupContainers() = default;
  // Any thread. The container of a group the platform knows, or nothing.
  [[nodiscard]] virtual std::optional<std::filesystem::path> containerURL(
      std::string_view groupIdentifier) = 0;
};

// The groups of an entitlement list, each at the user's home, "Library",
// "Group Containers" and the group identifier, created on first request as
// the system does (the extension asks for every item's capabilities, so later
// requests only name the folder).
class EntitledAppGroupContainers final : public AppGroupContainers {
 public:
  explicit EntitledAppGroupContainers(std::vector<std::string> groupIdentifiers);
  std::optional<std::filesystem::path> containerURL(std::string_view groupIdentifier) override;

 private:
  std::vector<std::string> groups_;
  std::mutex mu_;
  std::set<std::filesystem::path> created_;
};

// Fixed folders per group (tests, or a host with its own layout); not created.
class FixedAppGroupContainers final : public AppGroupContainers {
 public:
  explicit FixedAppGroupContainers(std::map<std::string, std::filesystem::path, std::less<>> folders);
  std::optional<std::filesystem::path> containerURL(std::string_view groupIdentifier) override;

 private:
  std::map<std::string, std::filesystem::path, std::less<>> folders_;
};

// Replaces the process's answer and returns the previous one; nullptr means
// "no group known".
std::shared_ptr<AppGroupContainers> installAppGroupContainers(
    std::shared_ptr<AppGroupContainers> containers);

}  // namespace tolvo::platform::fileprovider
