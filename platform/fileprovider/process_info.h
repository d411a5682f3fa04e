// The process environment as Foundation's ProcessInfo (and setenv) give it to
// the extension, behind one process-wide store.
//
// getenv and setenv are not safe against each other. By default the store
// serialises this layer's own reads and writes; a program whose libraries read
// the environment under a lock of their own installs a store built on that
// lock (the extension installs the bridge library's, before main runs), so
// that every access of the process is serialised by one lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::platform::fileprovider {

class EnvironmentStore {
 public:
  virtual ~EnvironmentStore() = default;
  // Any thread. Nothing when unset.
  [[nodiscard]] virtual std::optional<std::string> value(const std::string& name) = 0;
  // Sets, or with nullopt removes; false when the system refuses.
  virtual bool setValue(const std::string& name, const std::optional<std::string>& value) = 0;
};

class ProcessInfo {
 public:
  ProcessInfo() = delete;

  // Any thread.
  [[nodiscard]] static std::optional<std::string> environmentValue(std::string_view name);
  // Sets, or with nullopt removes; false when the name is empty or holds '='
  // or the system refuses.
  static bool setEnvironmentValue(std::string_view name, std::optional<std::string_view> value);

  // Replaces the store for the rest of the process; nullptr puts the default
  // back. Calls running on the old store finish before this returns.
  static void installEnvironmentStore(std::shared_ptr<EnvironmentStore> store);
};

}  // namespace tolvo::platform::fileprovider
