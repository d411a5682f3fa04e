/*
 * Keeps the counts and descriptions of one piece of work behind a single mutex and tells observers
 * when a count is set. The count setters store the value under the lock, release it and then call
 * notify(), which copies the observer list and calls each entry unlocked. Setting a description or
 * publishing changes the state without any call to observers.
 */
#include "platform/fileprovider/ns_progress.h"

#include <utility>
#include <vector>

namespace tolvo::platform::fileprovider {

std::int64_t NSProgress::totalUnitCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

void NSProgress::setTotalUnitCount(std::int64_t count) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    total_ = count;
  }
  // Must stay outside the block above: notify() locks mu_ itself, and the mutex is not recursive.
  // It runs even when the new count equals the old one.
  notify();
}

std::int64_t NSProgress::completedUnitCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return completed_;
}

void NSProgress::setCompletedUnitCount(std::int64_t count) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    completed_ = count;
  }
  notify();
}

double NSProgress::fractionCompleted() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (total_ <= 0) return 0.0;
  // Converted before dividing, so 1 of 4 gives 0.25 and not 0. The result is not clamped: 5 of 4
  // gives 1.25.
  return static_cast<double>(completed_) / static_cast<double>(total_);
}

std::optional<std::string> NSProgress::kind() const {
  std::lock_guard<std::mutex> lock(mu_);
  return kind_;
}

void NSProgress::setKind(std::optional<std::string> kind) {
  std::lock_guard<std::mutex> lock(mu_);
  kind_ = std::move(kind);
}

std::optional<std::string> NSProgress::fileOperationKind() const {
  std::lock_guard<std::mutex> lock(mu_);
  return file_operation_kind_;
}

void NSProgress::setFileOperationKind(std::optional<std::string> kind) {
  std::lock_guard<std::mutex> lock(mu_);
  file_operation_kind_ = std::move(kind);
}

std::optional<std::filesystem::path> NSProgress::fileURL() const {
  std::lock_guard<std::mutex> lock(mu_);
  return file_url_;
}

void NSProgress::setFileURL(std::optional<std::filesystem::path> url) {
  std::lock_guard<std::mutex> lock(mu_);
  file_url_ = std::move(url);
}

void NSProgress::publish() {
  std::lock_guard<std::mutex> lock(mu_);
  published_ = true;
}

void NSProgress::unpublish() {
  std::lock_guard<std::mutex> lock(mu_);
  published_ = false;
}

bool NSProgress::isPublished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return published_;
}

std::uint64_t NSProgress::addObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mu_);
  // Handles count up from 1 and are not reused after a removal, so a stale handle cannot remove a
  // later observer.
  const std::uint64_t handle = next_observer_++;
  observers_.emplace(handle, std::make_shared<const Observer>(std::move(observer)));
  return handle;
}

void NSProgress::removeObserver(std::uint64_t handle) {
  std::lock_guard<std::mutex> lock(mu_);
  observers_.erase(handle);
}

void NSProgress::notify() {
  // Shared pointers keep each callback alive during its call, so an observer may add or remove
  // observers, itself included. One removed after the copy is made can still get this round's
  // call.
  std::vector<std::shared_ptr<const Observer>> current;
  {
    std::lock_guard<std::mutex> lock(mu_);
    current.reserve(observers_.size());
    for (const auto& [handle, observer] : observers_) current.push_back(observer);
  }
  for (const auto& observer : current) (*observer)(*this);
}

}  // namespace tolvo::platform::fileprovider
