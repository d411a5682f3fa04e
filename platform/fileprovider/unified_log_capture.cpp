/*
 * Appends log entries to a vector and answers queries about them, with one mutex guarding each
 * access.
 */
#include "platform/fileprovider/unified_log_capture.h"

namespace tolvo::platform::fileprovider {

void CapturedOSLog::write(const OSLogEntry& entry) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back(entry);
}

std::vector<OSLogEntry> CapturedOSLog::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The copy is made before the lock is released, so later writes don't affect it.
  return entries_;
}

bool CapturedOSLog::contains(std::string_view category, std::string_view text) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& e : entries_) {
    // An empty text matches any entry of the category.
    if (e.category == category && e.message.find(text) != std::string::npos) return true;
  }
  return false;
}

void CapturedOSLog::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
}

}  // namespace tolvo::platform::fileprovider
