// NSProgress: the progress of one piece of work, as the File Provider
// framework shows it for a file. Counts and descriptions may be read and
// changed from any thread (the extension itself changes them on the main
// thread only).
//
// Publishing makes the object visible to observers of its file URL (the
// system, here the program that hosts the extension); unpublish() withdraws
// it again.
//
// Observers are called after every change of the two counts, on the thread
// that made the change, with no lock held, so an observer may read the
// object (and must not block for long).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tolvo::platform::fileprovider {

inline constexpr char NSProgressKindFile[] = "NSProgressKindFile";
inline constexpr char NSProgressFileOperationKindDownloading[] =
    "NSProgressFileOperationKindDownloading";
inline constexpr char NSProgressFileOperationKindUploading[] =
    "NSProgressFileOperationKindUploading";

class NSProgress {
 public:
  explicit NSProgress(std::int64_t totalUnitCount = 0) : total_(totalUnitCount) {}
  NSProgress(const NSProgress&) = delete;
  NSProgress& operator=(const NSProgress&) = delete;

  [[nodiscard]] std::int64_t totalUnitCount() const;
  void setTotalUnitCount(std::int64_t count);
  [[nodiscard]] std::int64_t completedUnitCount() const;
  void setCompletedUnitCount(std::int64_t count);
  // completed / total, 0 when the total is not above 0.
  [[nodiscard]] double fractionCompleted() const;

  [[nodiscard]] std::optional<std::string> kind() const;
  void setKind(std::optional<std::string> kind);
  [[nodiscard]] std::optional<std::string> fileOperationKind() const;
  void setFileOperationKind(std::optional<std::string> kind);
  [[nodiscard]] std::optional<std::filesystem::path> fileURL() const;
  void setFileURL(std::optional<std::filesystem::path> url);

  void publish();
  void unpublish();
  [[nodiscard]] bool isPublished() const;

  using Observer = std::function<void(const NSProgress&)>;
  // Returns a handle for removeObserver().
  std::uint64_t addObserver(Observer observer);
  void removeObserver(std::uint64_t handle);

 private:
  void notify();

  mutable std::mutex mu_;
  std::int64_t total_ = 0;
  std::int64_t completed_ = 0;
  std::optional<std::string> kind_;
  std::optional<std::string> file_operation_kind_;
  std::optional<std::filesystem::path> file_url_;
  bool published_ = false;
  std::uint64_t next_observer_ = 1;
  std::map<std::uint64_t, std::shared_ptr<const Observer>> observers_;
};

}  // namespace tolvo::platform::fileprovider
