// A file being written through the mount: its staging copy, a private local
// file that every open of the path shares (as every open of one file shares
// its data), and what the bucket holds of it. It decides when a save is due:
//
// - A close (flush) saves what was written since the last save, or since an
//   open that truncated the file. A close with nothing new sends nothing: a
//   shell's `cmd > file` closes a duplicate of the emptied file before cmd
//   writes, and the old object must stay until the new data is there.
// - The last release saves what no close saved (a truncation alone,
//   `: > file`), unless a save of that state already failed: a failed save
//   is never sent again behind the writer's back.
// - After a failed save, every close and fsync fails too (EIO) without
//   sending anything, until something new is written: the next save then
//   sends the whole copy again, and its answer is the close's. A truncating
//   open starts the file afresh.
// - Once a write to the staging copy has failed (a full disk), the copy is
//   not what the writer wrote: it is never sent, and every close and fsync
//   of the file fails with that write's errno.
// - One save at a time. Writes wait while one is being sent, so a save sends
//   one state the writer reached; attributes and reads of the copy do not
//   wait, and no lock is held while a save is sent.
// - A rename never waits for a save. A file renamed while its save is on the
//   way (moving(), then moved() once the bucket has moved it, or stayed()
//   when it could not) makes that save stale: end_save() says so, the file
//   is still due, and the next save, which waits until the move has ended,
//   sends it under its new name. What the stale save wrote under the old
//   name is the caller's to remove.
//
// Thread-safe: every member function may be called from any thread; the
// lock inside is held only for local work, never across a request. It is
// the innermost lock of the mount but for the item table's: BucketFs takes
// its own before this one, never after (see bucket_fs.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/unique_fd.h"
#include "platform/fileprovider/file_provider_types.h"

namespace tolvo::extension::mount {

class StagedFile {
 public:
  enum class SaveAt { kClose, kLastRelease };

  // What a save sends: the staging copy, as a creation (`is_new`) or as new
  // contents of the item (its identifier, or none when it must be found
  // again by its path).
  struct Save {
    std::string path;
    std::optional<platform::fileprovider::NSFileProviderItemIdentifier> identifier;
    bool is_new = false;
    std::filesystem::path contents;
    std::uint64_t moves = 0;  // the file's moves when the save began
  };

  // How the file came to be staged. `unsaved`: the copy differs from what the
  // bucket holds; `written`: the next close saves it (a new file made without
  // O_TRUNC is a finished empty file; one made with O_TRUNC is about to be
  // written).
  struct Start {
    std::string path;
    std::optional<platform::fileprovider::NSFileProviderItemIdentifier> identifier;
    bool is_new = false;
    bool unsaved = false;
    bool written = false;
  };

  // Takes over the staging copy (`fd` open read-write on `file`); the file
  // is removed when the object goes.
  StagedFile(common::UniqueFd fd, std::filesystem::path file, Start start);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // The staging copy, for reads; valid for the object's life.
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  // The copy's attributes. Returns 0 or -errno.
  int attributes(struct stat& out) const;

  // Local changes; each waits while a save is being sent. Return the bytes
  // written or 0, or -errno.
  int write(const char* data, std::size_t size, off_t offset);
  // A write at the end of the copy (O_APPEND), wherever that is now.
  int append(const char* data, std::size_t size);
  int truncate(off_t size);
  // An open with O_TRUNC of the file while it is staged.
  int truncate_at_open();

  // The save due at this moment (waiting for one being sent to end), or
  // nothing; or the errno that a close must answer without sending anything
  // (the copy could not be written, or its last save failed). A Save
  // returned must be answered with end_save().
  [[nodiscard]] std::expected<std::optional<Save>, int> begin_save(SaveAt at);
  // `identifier`: the item's as the extension answered the save, or none
  // when the save failed. kStale: the file was renamed while the save was
  // on the way; nothing changed but that no save is under way any more.
  enum class Ended { kSaved, kFailed, kStale };
  Ended end_save(const Save& save, std::optional<platform::fileprovider::NSFileProviderItemIdentifier> identifier);

  // Open handles on the file, and which of them write (the caller
  // serialises join/leave with its look-up of the file, so a file is never
  // joined after its last leave).
  void join(bool writes);
  struct Left {
    int handles = 0;
    int writers = 0;
  };
  // What is left once this handle has gone.
  Left leave(bool writes);
  [[nodiscard]] int handles() const;

  [[nodiscard]] std::string path() const;
  [[nodiscard]] bool is_new() const;
  // Whether the bucket lacks what the copy holds.
  [[nodiscard]] bool unsaved() const;
  // The same, once a save being sent has ended: whether the copy is being
  // dropped unsaved (and not because it was deleted).
  [[nodiscard]] bool dropped_unsaved();
  // The errno of the write that left the copy incomplete, or 0.
  [[nodiscard]] int broken() const;
  [[nodiscard]] bool removed() const;
  // A rename of the file (or of a folder above it) is being sent: a save
  // that ends from now on is stale, and the next waits for the outcome.
  void moving();
  // The rename is done: the file's new path and, when known, identifier
  // (below a moved folder it is found again by path).
  void moved(std::string path, std::optional<platform::fileprovider::NSFileProviderItemIdentifier> identifier);
  // The rename failed: the file stays where it was.
  void stayed();
  // A new file that was never saved is renamed at once (a save of it on the
  // way is stale): returns whether it was such a file. `replacing`: the item
  // it replaces at the new name, whose contents it then becomes.
  bool move_if_new(std::string path,
                   std::optional<platform::fileprovider::NSFileProviderItemIdentifier> replacing = std::nullopt);
  // Waits until no save is being sent.
  void settle();
  // Deleted: nothing is saved any more. Waits for a save being sent.
  void remove();
  // Dropped: nothing more is saved, without waiting (a save being sent ends
  // as it will).
  void discard();
  // Deleted if it was never saved (it exists only here): returns whether so.
  // Waits for a save being sent.
  bool remove_if_new();

 private:
  void wait_idle(std::unique_lock<std::mutex>& lock);
  int write_locked(const char* data, std::size_t size, off_t offset);

  const common::UniqueFd fd_;
  const std::filesystem::path file_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::string path_;
  std::optional<platform::fileprovider::NSFileProviderItemIdentifier> identifier_;
  bool is_new_ = false;
  bool unsaved_ = false;
  bool written_ = false;
  // A save of the present state failed.
  bool failed_ = false;
  // A write to the copy failed: its errno.
  int broken_ = 0;
  bool saving_ = false;
  bool moving_ = false;
  std::uint64_t moves_ = 0;
  bool removed_ = false;
  int handles_ = 0;
  int writers_ = 0;
};

}  // namespace tolvo::extension::mount
