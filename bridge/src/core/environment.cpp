/*
 * Wraps getenv, setenv and unsetenv so that calls made through here take turns on one process-wide
 * mutex, which with_environment_locked shares.
 */
#include "bridge/src/core/environment.h"

#include <cstdlib>
#include <mutex>

#include "common/text.h"

namespace tolvo::bridge::core {
namespace internal {

// Not recursive: calling env_read or env_write from inside with_environment_locked would deadlock.
std::mutex& environment_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace internal

namespace {
std::mutex& env_mutex() { return internal::environment_mutex(); }
}  // namespace

std::optional<std::string> env_read(std::string_view name) {
  // The C calls need a terminating null, which a string_view does not promise.
  const std::string key(name);
  std::lock_guard<std::mutex> lock(env_mutex());
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied under the lock, because a later setenv or unsetenv may invalidate the pointer.
  return std::string(value);
}

std::optional<std::string> env_read_unicode(std::string_view name) {
  auto value = env_read(name);
  if (!value || !common::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool env_write(std::string_view name, std::string_view value) {
  const std::string key(name), val(value);
  std::lock_guard<std::mutex> lock(env_mutex());
  return ::setenv(key.c_str(), val.c_str(), 1) == 0;
}

bool env_remove(std::string_view name) {
  const std::string key(name);
  std::lock_guard<std::mutex> lock(env_mutex());
  return ::unsetenv(key.c_str()) == 0;
}

}  // namespace tolvo::bridge::core
