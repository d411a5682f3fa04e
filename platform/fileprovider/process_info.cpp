/*
 * Reads and changes environment variables through a replaceable store. ProcessInfo checks names
 * and values first, then calls the current store while holding one process-wide mutex. Until
 * another store is installed, the calls go to the process's real environment.
 */
#include "platform/fileprovider/process_info.h"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace tolvo::platform::fileprovider {
namespace {

class DefaultEnvironmentStore final : public EnvironmentStore {
 public:
  std::optional<std::string> value(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, because a later setenv() or unsetenv() may invalidate the pointer.
    return std::string(v);
  }
  bool setValue(const std::string& name, const std::optional<std::string>& value) override {
    // The 1 lets setenv() replace an existing value. An empty text sets an empty variable; only
    // nullopt removes it.
    return value ? ::setenv(name.c_str(), value->c_str(), 1) == 0 : ::unsetenv(name.c_str()) == 0;
  }
};

// Held during every call into the store: the default store relies on it, and
// installing a new store waits for calls on the old one.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<EnvironmentStore>& store_slot() {
  static std::shared_ptr<EnvironmentStore> slot = std::make_shared<DefaultEnvironmentStore>();
  return slot;
}

// "=" ends the name in an environment entry, and a NUL would cut it short at c_str().
bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> ProcessInfo::environmentValue(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  std::lock_guard<std::mutex> lock(store_mutex());
  // The mutex is not recursive, so a store must not call back into ProcessInfo.
  return store_slot()->value(std::string(name));
}

bool ProcessInfo::setEnvironmentValue(std::string_view name, std::optional<std::string_view> value) {
  if (!valid_name(name)) return false;
  if (value && value->find('\0') != std::string_view::npos) return false;
  std::optional<std::string> copy;
  if (value) copy.emplace(*value);
  std::lock_guard<std::mutex> lock(store_mutex());
  return store_slot()->setValue(std::string(name), copy);
}

void ProcessInfo::installEnvironmentStore(std::shared_ptr<EnvironmentStore> store) {
  // Null restores the default store, so the slot is never empty and callers need no check.
  if (!store) store = std::make_shared<DefaultEnvironmentStore>();
  std::lock_guard<std::mutex> lock(store_mutex());
  store_slot() = std::move(store);
}

}  // namespace tolvo::platform::fileprovider
