// Local files of the transfer jobs: the body an upload streams from, the
// destination a download streams into, and the spool file of a stream clone.
// Errors carry the operating system's description of the cause and its
// number ("... (os error 2)").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace tolvo::helper::transfer {

// Reads of at most the span's size; 0 at the end of the file.
[[nodiscard]] common::Result<std::size_t> read_some(int fd, std::span<char> buffer);
// Writes the whole span; a write that accepts no bytes is an error.
[[nodiscard]] common::Status write_all(int fd, std::span<const char> bytes);

// A file opened for reading.
[[nodiscard]] common::Result<common::UniqueFd> open_for_reading(const std::filesystem::path& path);

// Hands out a file's bytes in the caller's chunk sizes while reading the file
// in larger blocks: a body cut into 4096-byte chunks would otherwise cost one
// system call per chunk.
class BlockReader {
 public:
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  explicit BlockReader(common::UniqueFd fd) : fd_(std::move(fd)), block_(kBlockBytes) {}
  // Up to buffer.size() bytes; 0 at the end of the file.
  [[nodiscard]] common::Result<std::size_t> read(std::span<char> buffer);
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  common::UniqueFd fd_;
  std::vector<char> block_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// An upload body held to the size its caller declared. The request promises
// that many bytes, so a file of any other size would be stored cut short or
// cut off while the job reported success: take() refuses such a file before
// anything is sent, and read() fails when the file shrinks or grows while it
// is being sent.
class DeclaredSizeBody {
 public:
  // Errors: kFailedPrecondition with the mismatch message when the file's size
  // differs from `declared`; the stat error otherwise. `name` is the name the
  // messages show.
  [[nodiscard]] static common::Result<DeclaredSizeBody> take(common::UniqueFd fd, std::uint64_t declared,
                                                             std::string name);
  // Up to buffer.size() bytes; 0 once exactly the declared bytes were given.
  [[nodiscard]] common::Result<std::size_t> read(std::span<char> buffer);
  // Set once read() has found the file's size changed.
  [[nodiscard]] const std::optional<common::Error>& size_error() const { return size_error_; }

 private:
  DeclaredSizeBody(common::UniqueFd fd, std::uint64_t declared, std::string name)
      : reader_(std::move(fd)), declared_(declared), name_(std::move(name)) {}
  [[nodiscard]] std::unexpected<common::Error> changed();

  BlockReader reader_;
  std::uint64_t declared_;
  std::string name_;
  std::uint64_t given_ = 0;
  std::optional<common::Error> size_error_;
};

// A download's temporary file: a fresh, uniquely named file beside the
// destination (".tolvo-download-" and 12 random letters and digits, short so
// that a destination name near the length limit still gets a sibling). The
// bytes go there and place(destination) renames it over the destination; until
// then the destination (and any file already standing there) is untouched,
// and a file never placed leaves nothing behind.
[[nodiscard]] common::Result<common::SiblingTempFile> download_temp_beside(const std::filesystem::path& destination);

// The spool file of one stream clone: created exclusively in the temporary
// folder (mode 0600, unpredictable name after `prefix`), read back through the
// same descriptor, removed on destruction.
class SpoolFile {
 public:
  [[nodiscard]] static common::Result<SpoolFile> create(const std::filesystem::path& folder, const std::string& prefix);
  SpoolFile(SpoolFile&& other) noexcept;
  SpoolFile& operator=(SpoolFile&&) = delete;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile();

  [[nodiscard]] common::Status write(std::span<const char> bytes);
  // Moves back to the start for reading. The same descriptor is read, so
  // the file is never reopened by a name someone else could have replaced.
  [[nodiscard]] common::Status rewind();
  [[nodiscard]] common::Result<std::size_t> read(std::span<char> buffer);
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  void remove() noexcept;

 private:
  SpoolFile(std::filesystem::path path, common::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  common::UniqueFd fd_;
  bool removed_ = false;
};

}  // namespace tolvo::helper::transfer
