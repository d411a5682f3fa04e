/*
 * Locates the group container and the bridge's folders inside it, creating whatever is missing. An
 * environment override wins when it is not blank; otherwise four places under the home folder's
 * Library are searched. Nothing is remembered between calls, so a change in the environment or on
 * disk can lead the next call elsewhere. A numeric environment setting is also read here, with a
 * default.
 */
#include "bridge/src/config/container_paths.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "bridge/src/core/environment.h"
#include "common/text.h"

namespace tolvo::bridge::config {
namespace fs = std::filesystem;
namespace {

constexpr char kGroupId[] = "QM7ZX2RLT4.group.com.tolvo.fileprovider";
constexpr char kGroupFallbackId[] = "com.tolvo.fileprovider";

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  // The last component is not followed if it is a link, so a dangling link counts as existing. A
  // lookup error counts as absent.
  const auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// The container is the system's folder; what the bridge keeps in it is for
// its owner alone.
enum class Access { kAsTheUmaskSays, kOwnerOnly };

[[nodiscard]] common::Result<fs::path> make_dir(const fs::path& dir, std::string_view failure_prefix,
                                                Access access = Access::kAsTheUmaskSays) {
  std::error_code ec;
  if (access == Access::kOwnerOnly) {
    ec = create_private_dir(dir);
  } else {
    fs::create_directories(dir, ec);
  }
  if (ec) return core::general(common::Code::kUnavailable, std::string(failure_prefix) + ec.message());
  return dir;
}

// Resolves a relative path against the working directory and removes "." and ".." by text alone,
// so "/a/b/../c" becomes "/a/c" and nothing need exist. Database::open refuses relative paths,
// which matters for a file placed under a relative override.
fs::path absolute_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs.lexically_normal();
}

}  // namespace

common::Result<fs::path> group_container_root() {
  if (auto over = core::env_read_unicode("TOLVO_FILEPROVIDER_GROUP_CONTAINER")) {
    const std::string_view trimmed = common::trim_unicode_whitespace(*over);
    if (!trimmed.empty()) {
      return make_dir(absolute_or_same(fs::path(std::string(trimmed))),
                      "create override group-container directory failed: ");
    }
  }
  auto home = core::env_read_unicode("HOME");
  if (!home) {
    return core::general(common::Code::kFailedPrecondition, "HOME is not set; cannot locate app-group directory");
  }
  const fs::path library = absolute_or_same(fs::path(*home)) / "Library";
  // In order of preference: both passes below take the first match.
  const std::array<fs::path, 4> candidates = {
      library / "Group Containers" / kGroupId,
      library / "GroupContainers" / kGroupId,
      library / "Group Containers" / kGroupFallbackId,
      library / "GroupContainers" / kGroupFallbackId,
  };
  const fs::path* chosen = nullptr;
  // A config.json outranks a bare folder: if the first candidate exists without one and the third
  // has one, the third is chosen.
  for (const auto& c : candidates) {
    if (entry_exists(c / "config.json")) {
      chosen = &c;
      break;
    }
  }
  if (chosen == nullptr) {
    for (const auto& c : candidates) {
      if (entry_exists(c)) {
        chosen = &c;
        break;
      }
    }
  }
  // Nothing exists yet, so the first candidate is created.
  if (chosen == nullptr) chosen = &candidates[0];
  return make_dir(*chosen, "create group-container directory failed: ");
}

common::Result<fs::path> cache_root() {
  auto root = group_container_root();
  if (!root) return root;
  return make_dir(*root / "cache", "create cache root failed: ", Access::kOwnerOnly);
}

common::Result<fs::path> file_provider_storage_root() {
  auto root = group_container_root();
  if (!root) return root;
  return make_dir(*root / "File Provider Storage", "create File Provider Storage root failed: ", Access::kOwnerOnly);
}

std::error_code create_private_dir(const fs::path& dir) {
  std::error_code ec;
  // Missing parents get the usual permissions under the umask; the 0700 mode applies to the last
  // folder alone.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return ec;
  // Passing the mode to mkdir leaves no moment when the new folder is open to others.
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  // Saved at once, as the is_directory call below may overwrite errno.
  const int err = errno;
  // An existing folder is accepted with its permissions unchanged, also when another process has
  // just made it; an existing plain file yields EEXIST.
  if (err == EEXIST && fs::is_directory(dir, ec)) return {};
  return std::error_code(err, std::generic_category());
}

std::uint64_t env_u64(std::string_view name) {
  constexpr std::uint64_t kDefault = 20;
  auto value = core::env_read_unicode(name);
  if (!value) return kDefault;
  // Text that does not parse gives 20, just as an unset variable does.
  return common::parse_u64_decimal(common::trim_unicode_whitespace(*value)).value_or(kDefault);
}

}  // namespace tolvo::bridge::config
