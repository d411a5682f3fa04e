#include "extension/mount/bucket_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "extension/daemon/item_description.h"
#include "extension/daemon/pending.h"
#include "extension/file_provider_error_mapping.h"
#include "extension/mount/errno_map.h"
#include "extension/tolvo_identifier.h"
#include "platform/fileprovider/file_provider_types.h"

namespace tolvo::extension::mount {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;
using daemon::ItemPtr;
using daemon::Pending;

// One open file. `fd` is the fetched copy (reading) or the staging copy
// (writing). A new file has no identifier until the extension has created it;
// one whose folder was moved while it was open has lost its identifier and
// finds it again by its path.
struct BucketFs::OpenFile {
  std::mutex mu;
  std::string path;
  std::optional<fp::NSFileProviderItemIdentifier> identifier;
  common::UniqueFd fd;
  fs::path staging;  // empty for a file opened only for reading
  bool is_new = false;
  bool dirty = false;
  bool removed = false;
};

namespace {

// "/a/b" -> "a/b"; "/" -> "".
std::string item_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

bool allows(const KnownItem& known, fp::NSFileProviderItemCapabilities capability) {
  return known.item->capabilities().contains(capability);
}

bool writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0; }

template <class T, class Start>
T await(Start&& start) {
  Pending<T> pending;
  start(pending.resolver());
  return pending.wait();
}

}  // namespace

BucketFs::BucketFs(daemon::FileProviderDaemon& file_providers, fs::path staging, Clock::duration fresh_for)
    : daemon_(file_providers), table_(fresh_for), staging_(std::move(staging)) {}

BucketFs::~BucketFs() = default;

int BucketFs::fail(std::string_view what, const std::string& path, const fp::NSError& error) {
  const int err = errno_for(error);
  // The extension's own message sits under the error it hands the system;
  // a shell user only sees the errno, so the message goes to the log.
  const auto& under = error.underlyingError();
  const std::string description = tolvoBridgeErrorDescription(under ? *under : error);
  std::fprintf(stderr, "tolvo-fileprovider-mount: %.*s \"%s\" failed (%s): %s\n", static_cast<int>(what.size()),
               what.data(), path.c_str(), std::strerror(err), description.c_str());
  return -err;
}

std::string BucketFs::identifier_of(const KnownItem& known) const {
  return known.path.empty() ? fp::NSFileProviderRootContainerItemIdentifier : known.item->itemIdentifier();
}

int BucketFs::enumerate(const std::string& folder) {
  // The identifier the folder was enumerated under, as the system would use
  // it; a folder never seen is named the way the extension names folders.
  std::string container = TolvoIdentifier::directoryIdentifier(folder);
  if (auto known = table_.lookup(folder); known.item) container = identifier_of(*known.item);
  auto items = daemon_.enumerate_items(container);
  if (!items) return fail("list", folder, items.error());
  table_.put_listing(folder, *items);
  return 0;
}

int BucketFs::resolve(const std::string& path, KnownItem& out) {
  auto known = table_.lookup(path);
  if (known.known == Known::kUnknown) {
    if (path.empty()) {
      auto root = await<fp::NSResult<ItemPtr>>(
          [&](auto done) { daemon_.item(fp::NSFileProviderRootContainerItemIdentifier, std::move(done)); });
      if (!root) return fail("look up", "/", root.error());
      table_.put("", *root);
    } else if (int err = enumerate(ItemTable::parent_of(path)); err != 0) {
      return err;
    }
    known = table_.lookup(path);
  }
  if (known.known != Known::kFound) return -ENOENT;
  out = std::move(*known.item);
  return 0;
}

void BucketFs::fill_attributes(const KnownItem& known, struct stat& out) const {
  out = {};
  const bool writable = known.writable;
  if (known.folder) {
    out.st_mode = S_IFDIR | (writable ? 0755 : 0555);
    out.st_nlink = 2;
  } else {
    out.st_mode = S_IFREG | (writable ? 0644 : 0444);
    out.st_nlink = 1;
    out.st_size = static_cast<off_t>(known.size);
    out.st_blocks = static_cast<blkcnt_t>((known.size + 511) / 512);
  }
  out.st_uid = ::getuid();
  out.st_gid = ::getgid();
  out.st_mtim.tv_sec = known.mtime;
  out.st_ctim.tv_sec = known.mtime;
  out.st_atim.tv_sec = known.mtime;
}

std::shared_ptr<BucketFs::OpenFile> BucketFs::handle(std::uint64_t fh) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = open_.find(fh);
  return found == open_.end() ? nullptr : found->second;
}

std::shared_ptr<BucketFs::OpenFile> BucketFs::open_for_writing(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [fh, file] : open_) {
    std::lock_guard<std::mutex> file_lock(file->mu);
    if (!file->staging.empty() && !file->removed && file->path == path) return file;
  }
  return nullptr;
}

int BucketFs::getattr(std::string_view path, struct stat& out, std::optional<std::uint64_t> fh) {
  // A file being written is what its staging copy holds, whatever the bucket
  // says (a new one is not in the bucket at all yet).
  auto file = fh ? handle(*fh) : open_for_writing(item_path(path));
  if (file && !file->staging.empty()) {
    std::lock_guard<std::mutex> lock(file->mu);
    struct stat local {};
    if (::fstat(file->fd.get(), &local) != 0) return -errno;
    out = {};
    out.st_mode = S_IFREG | 0644;
    out.st_nlink = 1;
    out.st_size = local.st_size;
    out.st_blocks = local.st_blocks;
    out.st_uid = ::getuid();
    out.st_gid = ::getgid();
    out.st_mtim = local.st_mtim;
    out.st_ctim = local.st_ctim;
    out.st_atim = local.st_atim;
    return 0;
  }
  KnownItem known;
  if (int err = resolve(item_path(path), known); err != 0) return err;
  fill_attributes(known, out);
  return 0;
}

int BucketFs::readdir(std::string_view path, std::vector<DirEntry>& out) {
  const std::string folder = item_path(path);
  auto listing = table_.listing(folder);
  if (!listing) {
    if (int err = enumerate(folder); err != 0) return err;
    listing = table_.listing(folder);
    if (!listing) return -EIO;
  }
  out.reserve(listing->size());
  for (const auto& known : *listing) {
    DirEntry entry{known.path.substr(known.path.rfind('/') + 1), {}};
    fill_attributes(known, entry.attributes);
    out.push_back(std::move(entry));
  }
  return 0;
}

int BucketFs::statfs(struct statvfs& out) {
  // A bucket has no size to speak of: plenty free, so that copies start.
  out = {};
  out.f_bsize = 1 << 20;
  out.f_frsize = 1 << 20;
  out.f_blocks = 1u << 30;
  out.f_bfree = 1u << 30;
  out.f_bavail = 1u << 30;
  out.f_files = 1u << 30;
  out.f_ffree = 1u << 30;
  out.f_favail = 1u << 30;
  out.f_namemax = 255;
  return 0;
}

int BucketFs::fetch(const KnownItem& known, common::UniqueFd& fd, bool& keep_cache) {
  keep_cache = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto held = fetched_.find(known.path);
        held != fetched_.end() && held->second.version == known.version && held->second.size == known.size) {
      fd.reset(::open(held->second.local.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat local {};
      if (fd.valid() && ::fstat(fd.get(), &local) == 0 && static_cast<std::uint64_t>(local.st_size) == known.size) {
        keep_cache = true;
        return 0;
      }
      fetched_.erase(held);
    }
  }
  auto fetched = await<fp::NSResult<daemon::FetchedContents>>(
      [&](auto done) { daemon_.fetch_contents(identifier_of(known), nullptr, std::move(done)); });
  if (!fetched) return fail("fetch", known.path, fetched.error());
  fd.reset(::open(fetched->url.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -errno;
  auto now = ItemTable::describe(known.path, fetched->item);
  table_.put(known.path, fetched->item);
  std::lock_guard<std::mutex> lock(mu_);
  fetched_[known.path] = Fetched{fetched->url, now.version, now.size};
  return 0;
}

int BucketFs::open(std::string_view kernel_path, int flags, std::uint64_t& fh, bool& keep_cache) {
  const std::string path = item_path(kernel_path);
  KnownItem known;
  if (int err = resolve(path, known); err != 0) return err;
  if (known.folder) return -EISDIR;
  auto file = std::make_shared<OpenFile>();
  file->path = path;
  file->identifier = identifier_of(known);
  keep_cache = false;
  if (!writes(flags)) {
    if (int err = fetch(known, file->fd, keep_cache); err != 0) return err;
  } else {
    if (!allows(known, fp::NSFileProviderItemCapabilitiesAllowsWriting)) return -EROFS;
    std::string name = "edit-XXXXXX";
    fs::path staging = staging_ / name;
    std::string templ = staging.string();
    file->fd.reset(::mkostemp(templ.data(), O_CLOEXEC));
    if (!file->fd.valid()) return -errno;
    file->staging = templ;
    if ((flags & O_TRUNC) != 0) {
      file->dirty = known.size != 0;
    } else if (known.size != 0) {
      // Writing into the middle of a file needs what it holds now.
      common::UniqueFd current;
      bool unused = false;
      if (int err = fetch(known, current, unused); err != 0) {
        (void)::unlink(file->staging.c_str());
        return err;
      }
      off_t in = 0;
      while (true) {
        const ssize_t n = ::copy_file_range(current.get(), &in, file->fd.get(), nullptr, 1 << 30, 0);
        if (n == 0) break;
        if (n < 0) {
          const int err = errno;
          (void)::unlink(file->staging.c_str());
          return -err;
        }
      }
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  fh = next_handle_++;
  open_[fh] = std::move(file);
  return 0;
}

int BucketFs::create(std::string_view kernel_path, int /*flags*/, std::uint64_t& fh) {
  const std::string path = item_path(kernel_path);
  KnownItem parent;
  if (int err = resolve(ItemTable::parent_of(path), parent); err != 0) return err;
  if (!parent.folder) return -ENOTDIR;
  if (!allows(parent, fp::NSFileProviderItemCapabilitiesAllowsAddingSubItems)) return -EROFS;
  auto file = std::make_shared<OpenFile>();
  file->path = path;
  file->is_new = true;
  file->dirty = true;
  std::string templ = (staging_ / "new-XXXXXX").string();
  file->fd.reset(::mkostemp(templ.data(), O_CLOEXEC));
  if (!file->fd.valid()) return -errno;
  file->staging = templ;
  std::lock_guard<std::mutex> lock(mu_);
  fh = next_handle_++;
  open_[fh] = std::move(file);
  return 0;
}

int BucketFs::local_fd(std::uint64_t fh, int& fd) {
  auto file = handle(fh);
  if (!file) return -EBADF;
  fd = file->fd.get();
  return 0;
}

int BucketFs::write(std::uint64_t fh, const char* data, std::size_t size, off_t offset) {
  auto file = handle(fh);
  if (!file || file->staging.empty()) return -EBADF;
  std::lock_guard<std::mutex> lock(file->mu);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(file->fd.get(), data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    done += static_cast<std::size_t>(n);
  }
  file->dirty = true;
  return static_cast<int>(done);
}

int BucketFs::upload(OpenFile& file) {
  if (file.removed || !file.dirty) return 0;
  const std::string parent_path = ItemTable::parent_of(file.path);
  fp::NSResult<ItemPtr> answer = std::unexpected(fp::NSError(fp::NSPOSIXErrorDomain, EIO));
  if (file.is_new) {
    KnownItem parent;
    if (int err = resolve(parent_path, parent); err != 0) return err;
    answer = await<fp::NSResult<ItemPtr>>([&](auto done) {
      daemon_.create_item(daemon::describe_new_item(identifier_of(parent), ItemTable::name_of(file.path), false),
                          file.staging, nullptr, std::move(done));
    });
  } else {
    if (!file.identifier) {
      KnownItem known;
      if (int err = resolve(file.path, known); err != 0) return err;
      file.identifier = identifier_of(known);
    }
    answer = await<fp::NSResult<ItemPtr>>([&](auto done) {
      daemon_.modify_item(daemon::describe_existing_item(*file.identifier, std::nullopt, std::nullopt),
                          fp::NSFileProviderItemContents, file.staging, nullptr, std::move(done));
    });
  }
  if (!answer) return fail(file.is_new ? "create" : "save", file.path, answer.error());
  file.identifier = (*answer)->itemIdentifier();
  file.is_new = false;
  file.dirty = false;
  table_.put(file.path, *answer);
  return 0;
}

int BucketFs::flush(std::uint64_t fh) {
  auto file = handle(fh);
  if (!file) return -EBADF;
  if (file->staging.empty()) return 0;
  std::lock_guard<std::mutex> lock(file->mu);
  return upload(*file);
}

int BucketFs::fsync(std::uint64_t fh) { return flush(fh); }

int BucketFs::release(std::uint64_t fh) {
  std::shared_ptr<OpenFile> file;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = open_.find(fh);
    if (found == open_.end()) return -EBADF;
    file = std::move(found->second);
    open_.erase(found);
  }
  std::lock_guard<std::mutex> lock(file->mu);
  if (!file->staging.empty()) {
    // Normally flush has saved it; a writer whose close came through
    // without one still gets its changes kept.
    (void)upload(*file);
    (void)::unlink(file->staging.c_str());
  }
  return 0;
}

int BucketFs::truncate(std::string_view kernel_path, off_t size, std::optional<std::uint64_t> fh) {
  if (fh) {
    auto file = handle(*fh);
    if (!file || file->staging.empty()) return -EBADF;
    std::lock_guard<std::mutex> lock(file->mu);
    if (::ftruncate(file->fd.get(), size) != 0) return -errno;
    file->dirty = true;
    return 0;
  }
  std::uint64_t temporary = 0;
  bool unused = false;
  if (int err = open(kernel_path, size == 0 ? (O_WRONLY | O_TRUNC) : O_RDWR, temporary, unused); err != 0) return err;
  int err = truncate(kernel_path, size, temporary);
  if (err == 0) err = flush(temporary);
  (void)release(temporary);
  return err;
}

int BucketFs::mkdir(std::string_view kernel_path) {
  const std::string path = item_path(kernel_path);
  KnownItem parent;
  if (int err = resolve(ItemTable::parent_of(path), parent); err != 0) return err;
  if (!parent.folder) return -ENOTDIR;
  if (!allows(parent, fp::NSFileProviderItemCapabilitiesAllowsAddingSubItems)) return -EROFS;
  auto made = await<fp::NSResult<ItemPtr>>([&](auto done) {
    daemon_.create_item(daemon::describe_new_item(identifier_of(parent), ItemTable::name_of(path), true), std::nullopt,
                        nullptr, std::move(done));
  });
  if (!made) return fail("make folder", path, made.error());
  table_.put(path, *made);
  table_.put_listing(path, {});
  return 0;
}

int BucketFs::unlink(std::string_view kernel_path) {
  const std::string path = item_path(kernel_path);
  // A new file that was never saved exists only here.
  if (auto file = open_for_writing(path)) {
    std::lock_guard<std::mutex> lock(file->mu);
    if (file->is_new) {
      file->removed = true;
      return 0;
    }
  }
  KnownItem known;
  if (int err = resolve(path, known); err != 0) return err;
  if (known.folder) return -EISDIR;
  if (!allows(known, fp::NSFileProviderItemCapabilitiesAllowsDeleting)) return -EROFS;
  auto deleted =
      await<fp::NSResult<void>>([&](auto done) { daemon_.delete_item(identifier_of(known), std::move(done)); });
  if (!deleted) return fail("delete", path, deleted.error());
  table_.remove(path);
  // Whoever still has it open writes into a file that no longer exists.
  while (auto file = open_for_writing(path)) {
    std::lock_guard<std::mutex> lock(file->mu);
    file->removed = true;
  }
  return 0;
}

int BucketFs::rmdir(std::string_view kernel_path) {
  const std::string path = item_path(kernel_path);
  if (path.empty()) return -EBUSY;
  KnownItem known;
  if (int err = resolve(path, known); err != 0) return err;
  if (!known.folder) return -ENOTDIR;
  if (!allows(known, fp::NSFileProviderItemCapabilitiesAllowsDeleting)) return -EROFS;
  // The extension deletes a folder with everything in it; rmdir must not.
  std::vector<DirEntry> children;
  if (int err = readdir(kernel_path, children); err != 0) return err;
  if (!children.empty()) return -ENOTEMPTY;
  auto deleted =
      await<fp::NSResult<void>>([&](auto done) { daemon_.delete_item(identifier_of(known), std::move(done)); });
  if (!deleted) return fail("delete folder", path, deleted.error());
  table_.remove(path);
  return 0;
}

int BucketFs::rename(std::string_view kernel_from, std::string_view kernel_to, unsigned int flags) {
  constexpr unsigned int kNoReplace = 1;  // RENAME_NOREPLACE
  if ((flags & ~kNoReplace) != 0) return -EINVAL;
  const std::string from = item_path(kernel_from);
  const std::string to = item_path(kernel_to);
  if (from.empty() || to.empty()) return -EBUSY;
  if (from == to) return 0;
  if (to.starts_with(from + "/")) return -EINVAL;

  const std::string from_parent = ItemTable::parent_of(from);
  const std::string to_parent = ItemTable::parent_of(to);
  KnownItem target;
  if (int err = resolve(to_parent, target); err != 0) return err;
  if (!target.folder) return -ENOTDIR;
  if (!allows(target, fp::NSFileProviderItemCapabilitiesAllowsAddingSubItems)) return -EROFS;

  // A new file not saved yet moves here alone; it is saved under its new name.
  if (auto file = open_for_writing(from)) {
    std::lock_guard<std::mutex> lock(file->mu);
    if (file->is_new) {
      file->path = to;
      return 0;
    }
  }

  KnownItem known;
  if (int err = resolve(from, known); err != 0) return err;
  const bool reparents = from_parent != to_parent;
  const bool renames = ItemTable::name_of(from) != ItemTable::name_of(to);
  if ((reparents && !allows(known, fp::NSFileProviderItemCapabilitiesAllowsReparenting)) ||
      (renames && !allows(known, fp::NSFileProviderItemCapabilitiesAllowsRenaming))) {
    return -EROFS;
  }

  KnownItem existing;
  if (int err = resolve(to, existing); err == 0) {
    if ((flags & kNoReplace) != 0) return -EEXIST;
    if (known.folder && !existing.folder) return -ENOTDIR;
    if (!known.folder && existing.folder) return -EISDIR;
    if (existing.folder) {
      // A folder takes the place of an empty one only.
      if (int gone = rmdir(kernel_to); gone != 0) return gone;
    }
  } else if (err != -ENOENT) {
    return err;
  }

  auto moved = await<fp::NSResult<ItemPtr>>([&](auto done) {
    const auto new_parent = reparents ? std::optional<std::string>(identifier_of(target)) : std::nullopt;
    const auto new_name = renames ? std::optional<std::string>(ItemTable::name_of(to)) : std::nullopt;
    fp::NSFileProviderItemFields changed;
    if (reparents) changed = changed | fp::NSFileProviderItemParentItemIdentifier;
    if (renames) changed = changed | fp::NSFileProviderItemFilename;
    daemon_.modify_item(daemon::describe_existing_item(identifier_of(known), new_parent, new_name), changed,
                        std::nullopt, nullptr, std::move(done));
  });
  if (!moved) return fail("move", from + " -> " + to, moved.error());
  table_.remove(from);
  table_.put(to, *moved);

  // Files open under the old name follow it. Below a moved folder their
  // identifiers changed with their paths: they are found again by path.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [fh, file] : open_) {
    std::lock_guard<std::mutex> file_lock(file->mu);
    if (file->path == from) {
      file->path = to;
      file->identifier = (*moved)->itemIdentifier();
    } else if (file->path.starts_with(from + "/")) {
      file->path = to + file->path.substr(from.size());
      file->identifier.reset();
    }
  }
  return 0;
}

int BucketFs::setattr_not_kept(std::string_view path) {
  KnownItem known;
  if (int err = resolve(item_path(path), known); err != 0) {
    return open_for_writing(item_path(path)) ? 0 : err;
  }
  return allows(known, fp::NSFileProviderItemCapabilitiesAllowsWriting) ? 0 : -EROFS;
}

std::size_t BucketFs::open_with_unsaved_changes() {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t unsaved = 0;
  for (const auto& [fh, file] : open_) {
    std::lock_guard<std::mutex> file_lock(file->mu);
    if (!file->staging.empty() && file->dirty && !file->removed) {
      std::fprintf(stderr, "tolvo-fileprovider-mount: \"%s\" was still open for writing: its changes were not saved\n",
                   file->path.c_str());
      ++unsaved;
    }
  }
  return unsaved;
}

}  // namespace tolvo::extension::mount
