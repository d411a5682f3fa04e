#include "extension/mount/bucket_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "extension/daemon/item_description.h"
#include "extension/daemon/pending.h"
#include "extension/file_provider_error_mapping.h"
#include "extension/item_names.h"
#include "extension/mount/errno_map.h"
#include "extension/tolvo_identifier.h"
#include "platform/fileprovider/file_provider_types.h"

namespace tolvo::extension::mount {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;
using daemon::ItemPtr;
using daemon::Pending;

// One open handle: on the staging copy of a file being written (by this
// handle or another), or on the fetched copy of a file only read.
// One open handle: on the staging copy of a file being written (by this
// handle or another), on the fetched copy of a file only read, or on a
// folder being listed. A handle that only reads moves onto the staging copy
// when its file is staged, so that it reads what other descriptors write,
// as on a local disk; until then it follows its file's path through renames
// (`path`; `deleted` once the file is gone), and a folder's handle follows
// its folder. `staged`, `path` and `deleted` are guarded by BucketFs::mu_;
// the rest is fixed when the handle is made.
struct BucketFs::OpenFile {
  StagedPtr staged;
  std::string path;
  bool deleted = false;
  common::UniqueFd fetched;
  // The item as the fetch found it, for a handle on its fetched copy.
  KnownItem known;
  bool writes = false;
  bool appends = false;
  // A folder opened for listing: only `path` is used.
  bool folder = false;
};

namespace {

// Programs size their reads and writes by st_blksize (cp, stdio). Each write
// through the mount is one trip to this process, so 1 MiB at a time, the
// largest request the kernel sends here, makes a big copy in a few hundred
// trips rather than thousands.
constexpr blksize_t kPreferredIoBytes = 1 << 20;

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
  for (const auto& hidden : table_.put_listing(folder, *items)) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!said_hidden_.insert(hidden).second) continue;
    }
    std::fprintf(stderr,
                 "tolvo-fileprovider-mount: \"%s\" is both a file and a folder in the bucket: the file is shown, "
                 "the folder and what is in it cannot be\n",
                 hidden.c_str());
  }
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
  out.st_blksize = kPreferredIoBytes;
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

void BucketFs::fill_attributes(const KnownItem& known, const struct stat& local, struct stat& out) const {
  fill_attributes(known, out);
  out.st_size = local.st_size;
  out.st_blocks = local.st_blocks;
}

void BucketFs::fill_attributes(const struct stat& local, struct stat& out) {
  out = {};
  out.st_blksize = kPreferredIoBytes;
  out.st_mode = S_IFREG | 0644;
  out.st_nlink = 1;
  out.st_size = local.st_size;
  out.st_blocks = local.st_blocks;
  out.st_uid = ::getuid();
  out.st_gid = ::getgid();
  out.st_mtim = local.st_mtim;
  out.st_ctim = local.st_ctim;
  out.st_atim = local.st_atim;
}

BucketFs::Handle BucketFs::handle(std::uint64_t fh) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = open_.find(fh);
  if (found == open_.end()) return {};
  return Handle{found->second, found->second->staged};
}

std::uint64_t BucketFs::add_handle(std::shared_ptr<OpenFile> file) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::uint64_t fh = next_handle_++;
  open_[fh] = std::move(file);
  return fh;
}

std::uint64_t BucketFs::add_reading_handle(std::shared_ptr<OpenFile> file) {
  std::lock_guard<std::mutex> lock(mu_);
  // Staged while it was fetched: it reads the staging copy at once.
  if (auto found = staged_.find(file->path); found != staged_.end()) {
    file->staged = found->second;
    found->second->join(false);
  }
  const std::uint64_t fh = next_handle_++;
  open_[fh] = std::move(file);
  return fh;
}

BucketFs::StagedPtr BucketFs::staged(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = staged_.find(path);
  return found == staged_.end() ? nullptr : found->second;
}

BucketFs::StagedPtr BucketFs::join_staged(const std::string& path, bool writes) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = staged_.find(path);
  if (found == staged_.end()) return nullptr;
  found->second->join(writes);
  return found->second;
}

BucketFs::StagedPtr BucketFs::stage(StagedPtr file) {
  std::lock_guard<std::mutex> lock(mu_);
  // The kernel's pages of the file now hold what is written, which may never
  // reach the bucket: the next open after this must not keep them.
  fetched_.erase(file->path());
  // Another open staged the same file meanwhile: this copy goes.
  auto& at = staged_.try_emplace(file->path(), file).first->second;
  at->join(true);
  // Descriptors reading the file read what is written from now on.
  for (auto& [fh, open] : open_) {
    if (open->staged || open->folder || open->deleted || open->path != at->path()) continue;
    open->staged = at;
    at->join(false);
  }
  return at;
}

namespace {
bool at_or_below(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder + "/");
}
}  // namespace

void BucketFs::follow_renamed_locked(const std::string& from, const std::string& to) {
  for (auto& [fh, open] : open_) {
    if (open->staged || open->deleted) continue;
    if (at_or_below(open->path, to)) {
      open->deleted = true;  // replaced
    } else if (at_or_below(open->path, from)) {
      open->path = to + open->path.substr(from.size());
    }
  }
}

void BucketFs::forget_deleted_locked(const std::string& path) {
  for (auto& [fh, open] : open_) {
    if (!open->staged && at_or_below(open->path, path)) open->deleted = true;
  }
}

void BucketFs::unstage(const StagedPtr& file) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto found = staged_.find(file->path()); found != staged_.end() && found->second == file) staged_.erase(found);
}

int BucketFs::getattr(std::string_view path, struct stat& out, std::optional<std::uint64_t> fh) {
  // A file being written is what its staging copy holds, whatever the bucket
  // says (a new one is not in the bucket at all yet).
  StagedPtr file;
  if (fh) {
    auto open = handle(*fh);
    // By handle alone, the handle must be known.
    if (!open.file && path.empty()) return -EBADF;
    if (open.file) {
      file = open.staged;
      // A file only read is what its fetched copy holds.
      if (!file && open.file->fetched.valid()) {
        struct stat local {};
        if (::fstat(open.file->fetched.get(), &local) != 0) return -errno;
        fill_attributes(open.file->known, local, out);
        return 0;
      }
    }
  }
  if (!file) file = staged(item_path(path));
  if (file) {
    struct stat local {};
    if (int err = file->attributes(local); err != 0) return err;
    fill_attributes(local, out);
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
    DirEntry entry{ItemTable::name_of(known.path), {}};
    fill_attributes(known, entry.attributes);
    out.push_back(std::move(entry));
  }
  // Files being written here show as their staging copies; new ones are
  // listed although the bucket has nothing of them yet.
  std::vector<std::pair<std::string, StagedPtr>> writing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [staged_path, file] : staged_) {
      if (ItemTable::parent_of(staged_path) == folder) writing.emplace_back(ItemTable::name_of(staged_path), file);
    }
  }
  for (const auto& [name, file] : writing) {
    struct stat local {};
    if (file->attributes(local) != 0) continue;
    auto listed = std::find_if(out.begin(), out.end(), [&](const DirEntry& e) { return e.name == name; });
    if (listed == out.end()) listed = out.insert(out.end(), DirEntry{name, {}});
    fill_attributes(local, listed->attributes);
  }
  return 0;
}

int BucketFs::opendir(std::string_view kernel_path, std::uint64_t& fh) {
  auto folder = std::make_shared<OpenFile>();
  folder->folder = true;
  folder->path = item_path(kernel_path);
  fh = add_handle(std::move(folder));
  return 0;
}

int BucketFs::readdir(std::uint64_t fh, std::vector<DirEntry>& out) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = open_.find(fh);
    if (found == open_.end() || !found->second->folder) return -EBADF;
    if (found->second->deleted) return -ENOENT;
    path = found->second->path;
  }
  return readdir("/" + path, out);
}

int BucketFs::releasedir(std::uint64_t fh) {
  std::lock_guard<std::mutex> lock(mu_);
  return open_.erase(fh) == 1 ? 0 : -EBADF;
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

void BucketFs::set_forget(std::function<void(const std::string& kernel_path)> forget) {
  std::lock_guard<std::mutex> lock(mu_);
  forget_ = std::move(forget);
}

void BucketFs::forget_in_kernel(const std::string& kernel_path) {
  std::function<void(const std::string&)> forget;
  {
    std::lock_guard<std::mutex> lock(mu_);
    forget = forget_;
  }
  if (forget) forget(kernel_path);
}

int BucketFs::fetch(const KnownItem& known, common::UniqueFd& fd, KnownItem& now, bool& kept) {
  kept = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto held = fetched_.find(known.path);
        held != fetched_.end() && held->second.version == known.version && held->second.size == known.size) {
      fd.reset(::open(held->second.local.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat local {};
      if (fd.valid() && ::fstat(fd.get(), &local) == 0 && static_cast<std::uint64_t>(local.st_size) == known.size) {
        now = known;
        kept = true;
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
  now = ItemTable::describe(known.path, fetched->item);
  table_.put(known.path, fetched->item);
  std::lock_guard<std::mutex> lock(mu_);
  fetched_[known.path] = Fetched{fetched->url, now.version, now.size};
  return 0;
}

int BucketFs::make_staging_copy(common::UniqueFd& fd, fs::path& file, const common::UniqueFd* from) {
  std::string templ = (staging_ / "edit-XXXXXX").string();
  fd.reset(::mkostemp(templ.data(), O_CLOEXEC));
  if (!fd.valid()) return -errno;
  file = templ;
  if (from == nullptr) return 0;
  off_t in = 0;
  while (true) {
    const ssize_t n = ::copy_file_range(from->get(), &in, fd.get(), nullptr, 1 << 30, 0);
    if (n == 0) return 0;
    if (n < 0) {
      const int err = errno;
      (void)::unlink(file.c_str());
      fd.reset();
      return -err;
    }
  }
}

int BucketFs::open(std::string_view kernel_path, int flags, Opened& out) {
  const std::string path = item_path(kernel_path);
  auto file = std::make_shared<OpenFile>();
  file->writes = writes(flags);
  file->appends = file->writes && (flags & O_APPEND) != 0;
  out = Opened{.fh = 0, .keep_cache = false, .direct_io = file->appends};
  // Every open of a file being written shares its staging copy.
  if (auto writing = join_staged(path, file->writes)) {
    file->staged = writing;
    if ((flags & O_TRUNC) != 0 && file->writes) {
      if (int err = writing->truncate_at_open(); err != 0) {
        (void)release(add_handle(std::move(file)));
        return err;
      }
    }
    out.fh = add_handle(std::move(file));
    return 0;
  }

  KnownItem known;
  if (int err = resolve(path, known); err != 0) return err;
  return open_known(kernel_path, known, flags, std::move(file), out);
}

int BucketFs::open_known(std::string_view kernel_path, const KnownItem& known, int flags,
                         std::shared_ptr<OpenFile> file, Opened& out) {
  const std::string& path = known.path;
  if (known.folder) return -EISDIR;
  if (!file->writes) {
    bool kept = false;
    if (int err = fetch(known, file->fetched, file->known, kept); err != 0) return err;
    // What the kernel was told of the file came from a listing; the copy is
    // the object as it is now.
    if (!kept) forget_in_kernel(std::string(kernel_path));
    out.keep_cache = kept;
    file->path = path;
    out.fh = add_reading_handle(std::move(file));
    return 0;
  }
  if (!allows(known, fp::NSFileProviderItemCapabilitiesAllowsWriting)) return -EROFS;
  const bool truncates = (flags & O_TRUNC) != 0;
  common::UniqueFd current;
  if (!truncates && known.size != 0) {
    // Writing into the middle of a file needs what it holds now.
    bool kept = false;
    if (int err = fetch(known, current, file->known, kept); err != 0) return err;
  }
  common::UniqueFd fd;
  fs::path copy;
  if (int err = make_staging_copy(fd, copy, current.valid() ? &current : nullptr); err != 0) return err;
  file->staged = stage(std::make_shared<StagedFile>(std::move(fd), std::move(copy),
                                                    StagedFile::Start{.path = path,
                                                                      .identifier = identifier_of(known),
                                                                      .is_new = false,
                                                                      .unsaved = truncates && known.size != 0,
                                                                      .written = false}));
  out.fh = add_handle(file);
  if (truncates) {
    // Joined a file another open staged meanwhile: it is truncated as any
    // truncating open of it would.
    if (int err = file->staged->truncate_at_open(); err != 0) {
      (void)release(out.fh);
      return err;
    }
  } else {
    // Writes at the end (O_APPEND, lseek(SEEK_END)) go where the copy ends.
    forget_in_kernel(std::string(kernel_path));
  }
  return 0;
}

int BucketFs::create(std::string_view kernel_path, int flags, Opened& out) {
  const std::string path = item_path(kernel_path);
  if (auto named = checkItemName(ItemTable::name_of(path)); !named) return fail("create", path, named.error());
  const bool truncates = (flags & O_TRUNC) != 0;
  auto file = std::make_shared<OpenFile>();
  file->writes = true;
  file->appends = (flags & O_APPEND) != 0;
  out = Opened{.fh = 0, .keep_cache = false, .direct_io = file->appends};
  if (auto writing = join_staged(path, true)) {
    file->staged = writing;
    out.fh = add_handle(std::move(file));
    if ((flags & O_EXCL) != 0) {
      (void)release(out.fh);
      return -EEXIST;
    }
    if (truncates) {
      if (int err = writing->truncate_at_open(); err != 0) {
        (void)release(out.fh);
        return err;
      }
    }
    return 0;
  }
  KnownItem parent;
  if (int err = resolve(ItemTable::parent_of(path), parent); err != 0) return err;
  if (!parent.folder) return -ENOTDIR;
  if (!allows(parent, fp::NSFileProviderItemCapabilitiesAllowsAddingSubItems)) return -EROFS;
  // The listing may be older than the bucket: a name it lacks may be an
  // object another client has stored since, and then this is an open of
  // that object (its bytes kept unless O_TRUNC), never a new file that
  // would replace it.
  KnownItem existing;
  if (int err = find_unlisted(path, existing); err == 0) {
    if ((flags & O_EXCL) != 0) return -EEXIST;
    file->writes = writes(flags);
    file->appends = file->writes && (flags & O_APPEND) != 0;
    out.direct_io = file->appends;
    return open_known(kernel_path, existing, flags, std::move(file), out);
  } else if (err != -ENOENT) {
    return err;
  }
  common::UniqueFd fd;
  fs::path copy;
  if (int err = make_staging_copy(fd, copy, nullptr); err != 0) return err;
  // Made with O_TRUNC (a shell's `> file`), the file is about to be written:
  // a close before that saves nothing. Made without, it is a finished empty
  // file (touch) that the close saves.
  file->staged = stage(std::make_shared<StagedFile>(
      std::move(fd), std::move(copy),
      StagedFile::Start{
          .path = path, .identifier = std::nullopt, .is_new = true, .unsaved = true, .written = !truncates}));
  out.fh = add_handle(std::move(file));
  return 0;
}

std::string BucketFs::file_identifier(const std::string& path) {
  return "tolvo_" + common::base64_encode("f:" + path, common::Base64Form::kUrlSafeUnpadded);
}

int BucketFs::find_unlisted(const std::string& path, KnownItem& out) {
  if (auto known = table_.lookup(path); known.known == Known::kFound) {
    out = std::move(*known.item);
    return 0;
  }
  auto found = await<fp::NSResult<ItemPtr>>([&](auto done) { daemon_.item(file_identifier(path), std::move(done)); });
  if (!found) {
    if (errno_for(found.error()) == ENOENT) return -ENOENT;
    return fail("look up", path, found.error());
  }
  table_.put(path, *found);
  out = ItemTable::describe(path, *found);
  return 0;
}

int BucketFs::local_fd(std::uint64_t fh, int& fd) {
  auto open = handle(fh);
  if (!open.file) return -EBADF;
  fd = open.staged ? open.staged->fd() : open.file->fetched.get();
  return 0;
}

int BucketFs::write(std::uint64_t fh, const char* data, std::size_t size, off_t offset) {
  auto file = handle(fh).file;
  if (!file || !file->writes) return -EBADF;
  const bool was_broken = file->staged->broken() != 0;
  const int written = file->appends ? file->staged->append(data, size) : file->staged->write(data, size, offset);
  if (written < 0 && !was_broken) {
    std::fprintf(stderr,
                 "tolvo-fileprovider-mount: \"%s\": writing its staging copy failed (%s): it will not be saved, the "
                 "bucket keeps what it had\n",
                 file->staged->path().c_str(), std::strerror(-written));
  }
  return written;
}

fp::NSResult<ItemPtr> BucketFs::send_save(StagedFile::Save& due) {
  // A failure to find where the file goes reads as the errno it is.
  auto unreachable = [](int err) {
    return fp::NSResult<ItemPtr>(std::unexpected(fp::NSError(fp::NSPOSIXErrorDomain, -err)));
  };
  if (due.is_new) {
    KnownItem parent;
    if (int err = resolve(ItemTable::parent_of(due.path), parent); err != 0) return unreachable(err);
    // The name was free when the file was made; another client may have
    // taken it since, and a creation would replace their object. Asked just
    // before, the storage having no conditional write the bridge could use.
    auto taken =
        await<fp::NSResult<ItemPtr>>([&](auto done) { daemon_.item(file_identifier(due.path), std::move(done)); });
    if (taken) {
      fp::NSError exists(fp::NSPOSIXErrorDomain, EEXIST);
      exists.setLocalizedDescription("another client stored an object under this name while the file was written");
      return std::unexpected(exists);
    }
    if (errno_for(taken.error()) != ENOENT) return std::unexpected(taken.error());
    return await<fp::NSResult<ItemPtr>>([&](auto done) {
      daemon_.create_item(daemon::describe_new_item(identifier_of(parent), ItemTable::name_of(due.path), false),
                          due.contents, nullptr, std::move(done));
    });
  }
  if (!due.identifier) {
    KnownItem known;
    if (int err = resolve(due.path, known); err != 0) return unreachable(err);
    due.identifier = identifier_of(known);
  }
  return await<fp::NSResult<ItemPtr>>([&](auto done) {
    daemon_.modify_item(daemon::describe_existing_item(*due.identifier, std::nullopt, std::nullopt),
                        fp::NSFileProviderItemContents, due.contents, nullptr, std::move(done));
  });
}

int BucketFs::save(StagedFile& file, StagedFile::SaveAt at) {
  // What saves that went stale wrote under names the file no longer has.
  std::vector<std::pair<std::string, ItemPtr>> stale;
  int result = 0;
  while (true) {
    auto begun = file.begin_save(at);
    if (!begun) {
      result = -begun.error();
      break;
    }
    if (!*begun) break;
    StagedFile::Save due = std::move(**begun);
    // Ends the save as failed should anything below throw: a save left
    // under way would hold up the file's writes for good.
    struct Unended {
      StagedFile& file;
      const StagedFile::Save& due;
      bool ended = false;
      ~Unended() {
        if (!ended) (void)file.end_save(due, std::nullopt);
      }
    } unended{file, due};
    auto answer = send_save(due);
    StagedFile::Ended ended{};
    {
      // The item table learns the save in the same step as the file, so a
      // rename that finds the file saved finds its item too.
      auto identifier = answer ? std::optional((*answer)->itemIdentifier()) : std::nullopt;
      std::lock_guard<std::mutex> lock(mu_);
      ended = file.end_save(due, std::move(identifier));
      unended.ended = true;
      if (ended == StagedFile::Ended::kSaved) table_.put(due.path, *answer);
    }
    if (ended == StagedFile::Ended::kStale) {
      // Renamed while on the way: sent again under the new name.
      if (answer) stale.emplace_back(due.path, *answer);
      continue;
    }
    if (!answer) result = fail(due.is_new ? "create" : "save", due.path, answer.error());
    break;
  }
  for (const auto& [old_path, written] : stale) remove_stale(file, old_path, written);
  return result;
}

void BucketFs::remove_stale(const StagedFile& file, const std::string& path, const ItemPtr& written) {
  // Still the file's name (its rename failed), or another file is being
  // written there now: what is there is not stale.
  if (file.path() == path || staged(path)) return;
  // Only what the stale save wrote goes: another client's object that took
  // the name since stays.
  const std::string identifier = written->itemIdentifier();
  auto now = await<fp::NSResult<ItemPtr>>([&](auto done) { daemon_.item(identifier, std::move(done)); });
  if (!now || (*now)->itemVersion().contentVersion != written->itemVersion().contentVersion) return;
  auto deleted = await<fp::NSResult<void>>([&](auto done) { daemon_.delete_item(identifier, std::move(done)); });
  if (!deleted) {
    (void)fail("delete what was saved under the old name of", path, deleted.error());
    return;
  }
  table_.remove(path);
}

int BucketFs::flush(std::uint64_t fh) {
  auto file = handle(fh).file;
  if (!file) return -EBADF;
  if (!file->writes) return 0;
  return save(*file->staged, StagedFile::SaveAt::kClose);
}

int BucketFs::fsync(std::uint64_t fh) { return flush(fh); }

int BucketFs::release(std::uint64_t fh) {
  std::shared_ptr<OpenFile> file;
  StagedPtr staged;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = open_.find(fh);
    if (found == open_.end()) return -EBADF;
    file = std::move(found->second);
    open_.erase(found);
    staged = std::move(file->staged);
  }
  if (!staged) return 0;
  const auto left = staged->leave(file->writes);
  // The last writer gone: what no close saved is saved now, unless a save
  // already failed (its writer knows; it is not sent again).
  if (file->writes && left.writers == 0) (void)save(*staged, StagedFile::SaveAt::kLastRelease);
  if (left.handles > 0) return 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Opened again while that save was sent: it stays for the new handle.
    if (staged->handles() > 0) return 0;
    if (auto found = staged_.find(staged->path()); found != staged_.end() && found->second == staged) {
      staged_.erase(found);
    }
  }
  if (staged->dropped_unsaved()) {
    std::fprintf(stderr,
                 "tolvo-fileprovider-mount: \"%s\" was not saved: the copy being written is dropped, the bucket "
                 "keeps what it had\n",
                 staged->path().c_str());
  }
  return 0;
}

int BucketFs::abandon(std::uint64_t fh) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = open_.find(fh);
    if (found == open_.end()) return -EBADF;
    // Under the lock in which opens join a staged file.
    if (const auto& staged = found->second->staged; staged && found->second->writes && staged->handles() == 1) {
      staged->discard();
    }
  }
  return release(fh);
}

int BucketFs::truncate(std::string_view kernel_path, off_t size, std::optional<std::uint64_t> fh) {
  if (fh) {
    auto file = handle(*fh).file;
    if (!file || !file->writes) return -EBADF;
    return file->staged->truncate(size);
  }
  Opened opened;
  if (int err = open(kernel_path, size == 0 ? (O_WRONLY | O_TRUNC) : O_RDWR, opened); err != 0) return err;
  const std::uint64_t temporary = opened.fh;
  auto file = handle(temporary).file;
  int err = file->staged->truncate(size);
  // Others writing the file save it when they close it; alone, this is the
  // close.
  if (err == 0 && file->staged->handles() == 1) err = flush(temporary);
  (void)release(temporary);
  return err;
}

int BucketFs::mkdir(std::string_view kernel_path) {
  const std::string path = item_path(kernel_path);
  if (auto named = checkItemName(ItemTable::name_of(path)); !named) return fail("make folder", path, named.error());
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
  if (auto file = staged(path); file && file->remove_if_new()) {
    unstage(file);
    return 0;
  }
  KnownItem known;
  if (int err = resolve(path, known); err != 0) return err;
  if (known.folder) return -EISDIR;
  if (!allows(known, fp::NSFileProviderItemCapabilitiesAllowsDeleting)) return -EROFS;
  auto deleted =
      await<fp::NSResult<void>>([&](auto done) { daemon_.delete_item(identifier_of(known), std::move(done)); });
  if (!deleted) return fail("delete", path, deleted.error());
  table_.remove(path);
  {
    std::lock_guard<std::mutex> lock(mu_);
    forget_deleted_locked(path);
  }
  // Whoever still has it open writes into a file that no longer exists.
  if (auto file = staged(path)) {
    file->remove();
    unstage(file);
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
  if (!deleted) {
    // A folder without a marker object is gone with the last thing in it;
    // the extension then answers that it has no such item. Its removal is
    // done when the bucket lists nothing under it. Any other failure (a
    // refusal, the network) is the answer.
    if (errno_for(deleted.error()) != ENOENT) return fail("delete folder", path, deleted.error());
    auto left = daemon_.enumerate_items(identifier_of(known));
    if (!left || !left->empty()) return fail("delete folder", path, deleted.error());
  }
  table_.remove(path);
  {
    std::lock_guard<std::mutex> lock(mu_);
    forget_deleted_locked(path);
  }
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
  if (auto named = checkItemName(ItemTable::name_of(to)); !named)
    return fail("move", from + " -> " + to, named.error());

  KnownItem target;
  if (int err = resolve(ItemTable::parent_of(to), target); err != 0) return err;
  if (!target.folder) return -ENOTDIR;
  if (!allows(target, fp::NSFileProviderItemCapabilitiesAllowsAddingSubItems)) return -EROFS;

  // A file being written under the new name is replaced: a save of it on
  // the way must end before anything takes its name, or it would land on
  // top of what does.
  StagedPtr displaced = staged(to);
  if (displaced) {
    if ((flags & kNoReplace) != 0) return -EEXIST;
    displaced->settle();
  }
  const bool no_replace = (flags & kNoReplace) != 0;
  auto renamed = rename_unsaved(from, to, no_replace);
  if (!renamed) renamed = rename_in_bucket(from, to, target, no_replace);
  if (*renamed != 0) return *renamed;
  if (displaced) displaced->remove();
  return 0;
}

std::optional<int> BucketFs::rename_unsaved(const std::string& from, const std::string& to, bool no_replace) {
  // A new file that was never saved exists only here: it moves alone, at
  // once, and is saved under its new name (a save of it under the old name
  // on the way is then stale). Over a file the mount knows at the new name
  // it becomes that file's new contents, as a rename replaces its target.
  KnownItem existing;
  const int found_to = resolve(to, existing);
  if (found_to != 0 && found_to != -ENOENT) return found_to;
  std::lock_guard<std::mutex> lock(mu_);
  auto found = staged_.find(from);
  // Whether it is new is settled under this lock, in which saves end.
  if (found == staged_.end() || !found->second->is_new()) return std::nullopt;
  if (found_to == 0) {
    if (no_replace) return -EEXIST;
    if (existing.folder) return -EISDIR;
  }
  StagedPtr file = found->second;
  if (!file->move_if_new(to, found_to == 0 ? std::optional(identifier_of(existing)) : std::nullopt)) {
    return std::nullopt;
  }
  staged_.erase(found);
  staged_[to] = std::move(file);
  follow_renamed_locked(from, to);
  return 0;
}

int BucketFs::rename_in_bucket(const std::string& from, const std::string& to, const KnownItem& target,
                               bool no_replace) {
  KnownItem known;
  if (int err = resolve(from, known); err != 0) return err;
  const bool reparents = ItemTable::parent_of(from) != ItemTable::parent_of(to);
  const bool renames = ItemTable::name_of(from) != ItemTable::name_of(to);
  if ((reparents && !allows(known, fp::NSFileProviderItemCapabilitiesAllowsReparenting)) ||
      (renames && !allows(known, fp::NSFileProviderItemCapabilitiesAllowsRenaming))) {
    return -EROFS;
  }

  KnownItem existing;
  if (int err = resolve(to, existing); err == 0) {
    if (no_replace) return -EEXIST;
    if (known.folder && !existing.folder) return -ENOTDIR;
    if (!known.folder && existing.folder) return -EISDIR;
    if (existing.folder) {
      // A folder takes the place of an empty one only.
      if (int gone = rmdir("/" + to); gone != 0) return gone;
    }
  } else if (err != -ENOENT) {
    return err;
  }

  // Files being written at or below the old name: a save of theirs that
  // ends while the bucket moves them is stale, and their next one waits for
  // the move's outcome. libfuse's path locks keep new opens of these names
  // out until this request ends.
  std::vector<std::pair<std::string, StagedPtr>> following;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [path, file] : staged_) {
      if (path == from || path.starts_with(from + "/")) following.emplace_back(path, file);
    }
  }
  for (const auto& entry : following) entry.second->moving();
  // Their saves wait for the outcome: it comes, whatever happens below.
  struct Unsettled {
    std::vector<std::pair<std::string, StagedPtr>>& following;
    bool settled = false;
    ~Unsettled() {
      if (settled) return;
      for (const auto& entry : following) entry.second->stayed();
    }
  } unsettled{following};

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

  // They follow their name; one written under the new name was replaced.
  // Below a moved folder their identifiers changed with their paths: they
  // are found again by path.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [old_path, file] : following) {
    if (auto found = staged_.find(old_path); found != staged_.end() && found->second == file) staged_.erase(found);
    const std::string new_path = to + old_path.substr(from.size());
    file->moved(new_path, old_path == from ? std::optional((*moved)->itemIdentifier()) : std::nullopt);
    staged_[new_path] = file;
  }
  unsettled.settled = true;
  follow_renamed_locked(from, to);
  return 0;
}

int BucketFs::setattr_not_kept(std::string_view path, std::optional<std::uint64_t> fh) {
  if (fh) {
    auto open = handle(*fh);
    if (!open.file) return -EBADF;
    if (open.staged || open.file->known.writable) return 0;
    return -EROFS;
  }
  if (staged(item_path(path))) return 0;
  KnownItem known;
  if (int err = resolve(item_path(path), known); err != 0) return err;
  return allows(known, fp::NSFileProviderItemCapabilitiesAllowsWriting) ? 0 : -EROFS;
}

std::size_t BucketFs::open_with_unsaved_changes() {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t unsaved = 0;
  for (const auto& [path, file] : staged_) {
    if (file->unsaved()) {
      std::fprintf(stderr, "tolvo-fileprovider-mount: \"%s\" was still open for writing: its changes were not saved\n",
                   path.c_str());
      ++unsaved;
    }
  }
  return unsaved;
}

}  // namespace tolvo::extension::mount
