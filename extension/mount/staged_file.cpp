/*
 * Records for one locally staged file whether its copy still has to be sent, with one mutex and
 * one condition variable guarding that state. Writes and truncations mark the copy as changed,
 * begin_save() turns the marks into a snapshot for the caller to send, and end_save() clears or
 * keeps them by the outcome. saving_ stays set between those two calls, so a Save left unanswered
 * would block every later write. Renames do not wait for it; they show up through the counter
 * moves_.
 */
#include "extension/mount/staged_file.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tolvo::extension::mount {

namespace fp = platform::fileprovider;

StagedFile::StagedFile(common::UniqueFd fd, std::filesystem::path file, Start start)
    : fd_(std::move(fd)),
      file_(std::move(file)),
      path_(std::move(start.path)),
      identifier_(std::move(start.identifier)),
      is_new_(start.is_new),
      unsaved_(start.unsaved),
      written_(start.written) {}

StagedFile::~StagedFile() {
  if (!file_.empty()) (void)::unlink(file_.c_str());
}

// Takes no lock: fd_ is fixed at construction, so a size seen here may belong to a write still in
// progress.
int StagedFile::attributes(struct stat& out) const { return ::fstat(fd_.get(), &out) == 0 ? 0 : -errno; }

void StagedFile::wait_idle(std::unique_lock<std::mutex>& lock) {
  idle_.wait(lock, [&] { return !saving_; });
}

int StagedFile::write(const char* data, std::size_t size, off_t offset) {
  std::unique_lock<std::mutex> lock(mu_);
  wait_idle(lock);
  return write_locked(data, size, offset);
}

int StagedFile::append(const char* data, std::size_t size) {
  std::unique_lock<std::mutex> lock(mu_);
  wait_idle(lock);
  // The end is measured after the wait and under the same lock as the write, so two appends cannot
  // pick the same offset.
  struct stat now {};
  if (::fstat(fd_.get(), &now) != 0) return -errno;
  return write_locked(data, size, now.st_size);
}

int StagedFile::write_locked(const char* data, std::size_t size, off_t offset) {
  // Part of it may be in the copy already when a write fails: the copy is
  // changed either way.
  unsaved_ = written_ = true;
  failed_ = false;
  std::size_t done = 0;
  while (done < size) {
    // A short write continues where it stopped: if 4 of 10 bytes went in at offset 100, the next
    // call puts the other 6 at 104.
    const ssize_t n = ::pwrite(fd_.get(), data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // The first errno stays for the object's life; a later write that succeeds does not make the
      // copy sendable again.
      if (broken_ == 0) broken_ = err;
      return -err;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<int>(done);
}

int StagedFile::truncate(off_t size) {
  std::unique_lock<std::mutex> lock(mu_);
  wait_idle(lock);
  if (::ftruncate(fd_.get(), size) != 0) return -errno;
  unsaved_ = written_ = true;
  failed_ = false;
  return 0;
}

int StagedFile::truncate_at_open() {
  std::unique_lock<std::mutex> lock(mu_);
  wait_idle(lock);
  struct stat now {};
  if (::fstat(fd_.get(), &now) != 0) return -errno;
  if (now.st_size == 0) return 0;
  if (::ftruncate(fd_.get(), 0) != 0) return -errno;
  // As for any truncating open: what the opener writes next is what a close
  // saves.
  unsaved_ = true;
  written_ = false;
  failed_ = false;
  return 0;
}

std::expected<std::optional<StagedFile::Save>, int> StagedFile::begin_save(SaveAt at) {
  std::unique_lock<std::mutex> lock(mu_);
  // A rename on its way decides the name this save goes under.
  idle_.wait(lock, [&] { return !saving_ && !moving_; });
  // Tested before broken_, so closing a deleted file succeeds even when its copy is incomplete.
  if (removed_) return std::nullopt;
  // An incomplete copy is never sent; the last release has no one to tell.
  if (broken_ != 0) {
    if (at == SaveAt::kClose) return std::unexpected(broken_);
    return std::nullopt;
  }
  // After truncate_at_open() has emptied a 10-byte copy, unsaved_ is true and written_ false: a
  // close then sends nothing, and the last release sends the empty file.
  if (at == SaveAt::kClose) {
    if (!written_) {
      if (failed_) return std::unexpected(EIO);
      return std::nullopt;
    }
  } else if (!unsaved_ || failed_) {
    return std::nullopt;
  }
  saving_ = true;
  return Save{path_, identifier_, is_new_, file_, moves_};
}

StagedFile::Ended StagedFile::end_save(const Save& save, std::optional<fp::NSFileProviderItemIdentifier> identifier) {
  Ended ended = Ended::kSaved;
  {
    std::lock_guard<std::mutex> lock(mu_);
    saving_ = false;
    // A differing count means a rename began meanwhile. The marks stay as they were, so the next
    // begin_save() still finds the file due.
    if (moves_ != save.moves) {
      ended = Ended::kStale;
    } else if (identifier) {
      identifier_ = std::move(identifier);
      is_new_ = false;
      unsaved_ = written_ = failed_ = false;
    } else {
      // unsaved_ stays true because the bucket still lacks the data; with written_ off and failed_
      // on, the next close gets EIO until a write or truncation clears failed_.
      written_ = false;
      failed_ = true;
      ended = Ended::kFailed;
    }
  }
  // Waiters differ in what they wait for (writes for saving_, saves for moving_ too), so all of
  // them must wake and look again.
  idle_.notify_all();
  return ended;
}

void StagedFile::join(bool writes) {
  std::lock_guard<std::mutex> lock(mu_);
  ++handles_;
  if (writes) ++writers_;
}

StagedFile::Left StagedFile::leave(bool writes) {
  std::lock_guard<std::mutex> lock(mu_);
  --handles_;
  if (writes) --writers_;
  return Left{handles_, writers_};
}

int StagedFile::handles() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handles_;
}

std::string StagedFile::path() const {
  std::lock_guard<std::mutex> lock(mu_);
  return path_;
}

bool StagedFile::is_new() const {
  std::lock_guard<std::mutex> lock(mu_);
  return is_new_;
}

bool StagedFile::unsaved() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unsaved_;
}

bool StagedFile::dropped_unsaved() {
  std::unique_lock<std::mutex> lock(mu_);
  wait_idle(lock);
  return unsaved_ && !removed_;
}

int StagedFile::broken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return broken_;
}

bool StagedFile::removed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return removed_;
}

void StagedFile::moving() {
  std::lock_guard<std::mutex> lock(mu_);
  moving_ = true;
  ++moves_;
}

void StagedFile::moved(std::string path, std::optional<fp::NSFileProviderItemIdentifier> identifier) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    path_ = std::move(path);
    identifier_ = std::move(identifier);
    moving_ = false;
    ++moves_;
  }
  idle_.notify_all();
}

void StagedFile::stayed() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // moves_ keeps the step that moving() added, so a save that was under way then ends stale even
    // though the path is unchanged.
    moving_ = false;
  }
  idle_.notify_all();
}

bool StagedFile::move_if_new(std::string path, std::optional<fp::NSFileProviderItemIdentifier> replacing) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!is_new_ || removed_) return false;
  path_ = std::move(path);
  // With an item to replace, the next save goes out as new contents of that item instead of a
  // creation.
  if (replacing) {
    identifier_ = std::move(replacing);
    is_new_ = false;
  }
  ++moves_;
  return true;
}

void StagedFile::settle() {
  std::unique_lock<std::mutex> lock(mu_);
  wait_idle(lock);
}

void StagedFile::remove() {
  std::unique_lock<std::mutex> lock(mu_);
  wait_idle(lock);
  removed_ = true;
}

void StagedFile::discard() {
  std::lock_guard<std::mutex> lock(mu_);
  removed_ = true;
}

bool StagedFile::remove_if_new() {
  std::unique_lock<std::mutex> lock(mu_);
  // A save under way may clear is_new_ when it ends, so the flag is read only after the wait.
  wait_idle(lock);
  if (!is_new_) return false;
  removed_ = true;
  return true;
}

}  // namespace tolvo::extension::mount
