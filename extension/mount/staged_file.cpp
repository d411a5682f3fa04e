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

int StagedFile::attributes(struct stat& out) const { return ::fstat(fd_.get(), &out) == 0 ? 0 : -errno; }

void StagedFile::wait_idle(std::unique_lock<std::mutex>& lock) {
  idle_.wait(lock, [&] { return !saving_; });
}

int StagedFile::write(const char* data, std::size_t size, off_t offset) {
  std::unique_lock<std::mutex> lock(mu_);
  wait_idle(lock);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_.get(), data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    done += static_cast<std::size_t>(n);
  }
  unsaved_ = written_ = true;
  refused_ = false;
  return static_cast<int>(done);
}

int StagedFile::truncate(off_t size) {
  std::unique_lock<std::mutex> lock(mu_);
  wait_idle(lock);
  if (::ftruncate(fd_.get(), size) != 0) return -errno;
  unsaved_ = written_ = true;
  refused_ = false;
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
  refused_ = false;
  return 0;
}

std::optional<StagedFile::Save> StagedFile::begin_save(SaveAt at) {
  std::unique_lock<std::mutex> lock(mu_);
  wait_idle(lock);
  if (removed_) return std::nullopt;
  const bool due = at == SaveAt::kClose ? written_ : unsaved_ && !refused_;
  if (!due) return std::nullopt;
  saving_ = true;
  return Save{path_, identifier_, is_new_, file_};
}

void StagedFile::end_save(SaveAt at, std::optional<fp::NSFileProviderItemIdentifier> identifier) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    saving_ = false;
    if (identifier) {
      identifier_ = std::move(identifier);
      is_new_ = false;
      unsaved_ = written_ = refused_ = false;
    } else {
      written_ = false;
      refused_ = at == SaveAt::kClose;
    }
  }
  idle_.notify_all();
}

void StagedFile::join() {
  std::lock_guard<std::mutex> lock(mu_);
  ++handles_;
}

int StagedFile::leave() {
  std::lock_guard<std::mutex> lock(mu_);
  return --handles_;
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

bool StagedFile::removed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return removed_;
}

void StagedFile::moved(std::string path, std::optional<fp::NSFileProviderItemIdentifier> identifier) {
  std::lock_guard<std::mutex> lock(mu_);
  path_ = std::move(path);
  identifier_ = std::move(identifier);
}

void StagedFile::remove() {
  std::unique_lock<std::mutex> lock(mu_);
  wait_idle(lock);
  removed_ = true;
}

bool StagedFile::remove_if_new() {
  std::unique_lock<std::mutex> lock(mu_);
  wait_idle(lock);
  if (!is_new_) return false;
  removed_ = true;
  return true;
}

}  // namespace tolvo::extension::mount
