// Files the product writes for others (results, status, preferences, inbox,
// caches) are written to a private sibling temporary file and renamed into
// place, so a reader sees the old file or the whole new one, never a part.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "common/system_error.h"
#include "common/unique_fd.h"

namespace tolvo::common {

struct AtomicWriteOptions {
  bool create_parents = false;
  unsigned mode = 0644;  // before the process umask
  ErrnoText text = ErrnoText::kDescription;  // how the error's system text is written
};

// The temporary name is random and opened exclusively, so concurrent writers never share it
// and a target named "*.tmp" is never its own temporary: "<name>.tmp.<16 hex
// digits>", or ".tmp.<16 hex digits>" when that name would be longer than the
// folder takes, so the longest legal names are written too. On failure the
// target is untouched and the temporary file removed. Errors: error_from_errno.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                       const AtomicWriteOptions& options = {});

// Takes a file's content piece by piece, in order; an error ends the content.
using ByteSink = std::function<Status(std::string_view bytes)>;

// The same for content made piece by piece, never held whole (a document of
// tens of megabytes): `produce` hands the pieces to the sink it is given.
// Its error, or the first failed write, leaves the target untouched.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& target,
                                       const std::function<Status(const ByteSink& put)>& produce,
                                       const AtomicWriteOptions& options = {});

// Compact JSON with sorted keys, parents created first.
[[nodiscard]] Status write_json_atomic(const std::filesystem::path& target, const Json& value);

struct CopyFileOptions {
  unsigned mode = 0644;      // set exactly (the umask does not apply) ...
  bool apply_umask = false;  // ... unless this asks for the umask, as for any new file
};

// Which step of copy_file_atomic failed, for callers whose messages name it.
enum class CopyStep { kCopy, kMode };

// Copies `from` over `to` the same way: the bytes go to a private sibling
// temporary file (".<name>.<16 hex digits>", or ".copy.<16 hex digits>" when
// that name is too long for the folder) that gets `options.mode` and is then
// renamed over the target. On failure the target is untouched, the temporary
// file removed, and *failed_step (when given) says which step failed.
// Errors: error_from_errno of the failing call.
[[nodiscard]] Status copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to,
                                      const CopyFileOptions& options = {}, CopyStep* failed_step = nullptr);

// The longest file name, in bytes, that the file system of `folder` takes
// (pathconf's _PC_NAME_MAX; NAME_MAX when it cannot tell).
[[nodiscard]] std::size_t max_name_length(const std::filesystem::path& folder);

// The stem of a private sibling in `folder` (SiblingTempFile::create): `wanted`
// when it and the random suffix fit the longest name the folder takes, else
// `fallback`, a short name, so that a file with the longest legal name still
// gets its temporary sibling.
[[nodiscard]] std::filesystem::path sibling_stem(const std::filesystem::path& folder, std::string_view wanted,
                                                 std::string_view fallback);

// Reads a whole file. Errors: error_from_errno, its text written as asked.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path,
                                            ErrnoText text = ErrnoText::kDescription);

// A private temporary file for content that arrives piece by piece (a
// download) and must reach its name whole or not at all. It is opened
// exclusively under a fresh name, so a link planted there is never followed
// and no file already there is reused; it is removed again unless it was
// placed. Errors: error_from_errno of the failing call, its text as `text`
// asks.
class SiblingTempFile {
 public:
  // Named "<stem>.<16 random hex digits>". `mode` before the process umask.
  [[nodiscard]] static Result<SiblingTempFile> create(const std::filesystem::path& stem, unsigned mode,
                                                      ErrnoText text = ErrnoText::kDescription);
  // Named by the caller, whose file names others know: `next_name` gives the
  // candidate for each attempt and is asked again while the name is taken;
  // its error ends the attempts. After 100 taken names the error is
  // error_from_errno(EEXIST).
  using NameSource = std::function<Result<std::filesystem::path>()>;
  [[nodiscard]] static Result<SiblingTempFile> create_named(const NameSource& next_name, unsigned mode,
                                                            ErrnoText text = ErrnoText::kDescription);
  // Beside `target`, for a program that picks the format from the name: named
  // ".<name without extension>.<16 random hex digits><extension>", or
  // ".<16 random hex digits><extension>" when that would be longer than the
  // folder takes ("/d/clip.mov" -> "/d/.clip.0123456789abcdef.mov").
  [[nodiscard]] static Result<SiblingTempFile> create_keeping_extension(const std::filesystem::path& target,
                                                                        unsigned mode,
                                                                        ErrnoText text = ErrnoText::kDescription);
  // Takes over a file the caller has just created exclusively at `path`.
  SiblingTempFile(std::filesystem::path path, UniqueFd fd, ErrnoText text = ErrnoText::kDescription);
  SiblingTempFile(SiblingTempFile&& other) noexcept;
  SiblingTempFile& operator=(SiblingTempFile&&) = delete;
  SiblingTempFile(const SiblingTempFile&) = delete;
  SiblingTempFile& operator=(const SiblingTempFile&) = delete;
  ~SiblingTempFile();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  // All of the bytes; a write that takes none fails with kDataLoss.
  [[nodiscard]] Status write(std::string_view bytes);
  // Flushes the bytes to disk, so a crash after the rename never leaves the
  // name on a short file.
  [[nodiscard]] Status sync();
  // Closes; a late write error surfaces here. Closing twice succeeds.
  [[nodiscard]] Status close();
  // Renames the file over `target` (closing it first if still open); from
  // then on it is the target's and is no longer removed.
  [[nodiscard]] Status place(const std::filesystem::path& target);

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  ErrnoText text_;
  bool placed_ = false;
};

// Reads a whole file that must be a regular file; anything else (a FIFO, a
// device, a folder) is refused with kInvalidArgument "not a regular file"
// without waiting on it. Errors otherwise: error_from_errno, its text as asked.
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path,
                                                    ErrnoText text = ErrnoText::kDescription);

// The temporary sibling that copy_file_atomic writes before its rename, for
// callers that fill it themselves and then place() it over `to`. Its mode is
// `options.mode` under the umask when `options.apply_umask`, else private
// (0600) until the caller sets the exact mode.
[[nodiscard]] Result<SiblingTempFile> create_copy_temp(const std::filesystem::path& to,
                                                       const CopyFileOptions& options = {});

}  // namespace tolvo::common
