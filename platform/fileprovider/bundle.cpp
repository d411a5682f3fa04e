/*
 * Locates a program's folder and loads its property list, from which key lookups are then answered
 * in memory. main() derives the folder from the running executable and passes it to atPath(),
 * which tries two places for the list.
 */
#include "platform/fileprovider/bundle.h"

#include <system_error>
#include <utility>

namespace tolvo::platform::fileprovider {
namespace {

std::filesystem::path main_bundle_path() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  const auto folder = program.parent_path();
  // "/A/X.appex/Contents/MacOS/tool" gives "/A/X.appex".
  if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
    return folder.parent_path().parent_path();
  }
  return folder;
}

}  // namespace

const Bundle& Bundle::main() {
  // Never deleted, so the reference stays valid even while static objects are destroyed at exit.
  static const Bundle* bundle = new Bundle(atPath(main_bundle_path()));
  return *bundle;
}

Bundle Bundle::atPath(std::filesystem::path bundlePath) {
  auto info = readPropertyListDictionary(bundlePath / "Contents" / "Info.plist");
  if (!info) info = readPropertyListDictionary(bundlePath / "Info.plist");
  return Bundle(std::move(bundlePath), info.value_or(PropertyListDictionary{}));
}

std::optional<PropertyListValue> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  const auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tolvo::platform::fileprovider
