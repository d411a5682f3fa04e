/*
 * Reads the time from an installed function, or from the system clock when there is none. Readers
 * copy a shared pointer under the mutex and call the function after unlocking, so it may itself
 * install another clock.
 */
#include "platform/fileprovider/date.h"

#include <memory>
#include <mutex>
#include <utility>

namespace tolvo::platform::fileprovider {
namespace {

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const std::function<Date()>>& source_slot() {
  static std::shared_ptr<const std::function<Date()>> slot;
  return slot;
}

}  // namespace

Date dateSince1970(std::uint64_t seconds) noexcept {
  // A double holds whole seconds exactly up to 2^53; larger counts are rounded.
  return Date(std::chrono::duration<double>(static_cast<double>(seconds)));
}

Date currentDate() {
  std::shared_ptr<const std::function<Date()>> source;
  {
    std::lock_guard<std::mutex> lock(source_mutex());
    source = source_slot();
  }
  if (source) return (*source)();
  return std::chrono::system_clock::now();
}

void installDateSource(std::function<Date()> source) {
  // An empty function becomes a null pointer, which currentDate() takes as the system clock.
  auto next = source ? std::make_shared<const std::function<Date()>>(std::move(source)) : nullptr;
  std::lock_guard<std::mutex> lock(source_mutex());
  source_slot() = std::move(next);
}

}  // namespace tolvo::platform::fileprovider
