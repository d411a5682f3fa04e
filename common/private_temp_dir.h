// A private folder for one job's own files: mode 0700 and an unpredictable
// name, so another user can neither read what is in it nor plant a link where
// the job writes. Programs make it in platform::system::temp_dir(); common
// cannot ask for that folder itself, so the caller names the parent.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "common/system_error.h"

namespace tolvo::common {

class PrivateTempDir {
 public:
  // What the destructor does with the folder.
  enum class Cleanup {
    kRemoveAll,      // the folder and everything in it
    kRemoveIfEmpty,  // the folder only when nothing is left in it; what is
                     // left stays for a person to look at
  };

  // Makes "<parent>/<prefix>XXXXXX" (mkdtemp). The parent is not created.
  // Errors: error_from_errno of mkdtemp, its text as `text` asks.
  [[nodiscard]] static Result<PrivateTempDir> create(const std::filesystem::path& parent, std::string_view prefix,
                                                     Cleanup cleanup = Cleanup::kRemoveAll,
                                                     ErrnoText text = ErrnoText::kDescription);

  PrivateTempDir(PrivateTempDir&& other) noexcept;
  // Cleans up the folder held so far as the destructor would, then takes over.
  PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  ~PrivateTempDir();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  // Removes the folder now when it is empty; one that still holds something
  // stays. A process that ends through exit() runs no destructor, so a job
  // that ends that way tidies up here first.
  void remove_if_empty() const noexcept;

  // Gives the folder up: it stays where it is, whatever it holds.
  [[nodiscard]] std::filesystem::path release() noexcept;

 private:
  PrivateTempDir(std::filesystem::path path, Cleanup cleanup) : path_(std::move(path)), cleanup_(cleanup) {}
  void clean_up() noexcept;
  std::filesystem::path path_;  // empty once released or moved from
  Cleanup cleanup_;
};

}  // namespace tolvo::common
