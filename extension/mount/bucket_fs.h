// The bucket as a file system: each file-system request of the kernel turned
// into the calls the File Provider daemon makes on the extension (item lookup
// and enumeration for names and attributes, content fetch for reading,
// creation, modification and deletion for changes), with the extension's
// answers turned back into attributes, bytes and errno values.
//
// - Names and attributes come from enumerations, kept in the ItemTable.
// - Opening a file for reading fetches it through the extension (unless the
//   copy fetched last time is still the item's current version) and reads are
//   served from that local file. What a fetch found is what the open shows:
//   the kernel is told to forget the attributes it keeps of the file, so its
//   size (for reads, lseek(SEEK_END)) is the fetched copy's, not that of an
//   older listing.
// - A file opened for writing is written in a staging copy of the mount's own
//   (a StagedFile, which says when a save is due): a close saves what was
//   written as a creation or a contents modification, so close() reports
//   whether the bucket took it. Until its last close the file is listed,
//   stat'ed and opened again from that copy, new or not. A descriptor opened
//   with O_APPEND writes at the end of that copy whatever offset the kernel
//   names (its idea of the size may be older than the copy), and its reads
//   and writes bypass the kernel's page cache.
// - Capabilities are honoured before anything is asked: what an item does not
//   allow fails with EROFS and no request; a name the extension would refuse
//   fails with EINVAL when it is given.
//
// Threads and locks. Every member function may be called from any thread
// but the main one (the daemon needs the main thread to run its queue), many
// at once, and returns 0 or a negative errno value. Paths are the kernel's
// ("/" and "/a/b"); requests on open handles come by their handle alone.
// - Lock order: BucketFs::mu_ (the tables of handles, staged and fetched
//   files) before a StagedFile's own lock, never after; the ItemTable's lock
//   is innermost and never calls out. No lock is held while the extension
//   is asked anything, and mu_ is never held while a StagedFile waits
//   (begin_save, write, remove, settle).
// - What waits for what: a save in progress holds up further writes,
//   truncations and saves of that same file, its unlink (which must know
//   whether the save created it) and a rename onto its name (whose new
//   object the save would overwrite); nothing else. A rename of a file being
//   saved does not wait: the save ends stale and sends the file again under
//   its new name, and what it wrote under the old one is deleted (save()).
// - What this relies on from libfuse: its path locks. A request that names
//   a path (lookup, open, create, mkdir, unlink, rmdir, rename) holds a read
//   lock on the name and on every folder above it for its whole length, and
//   a rename holds write locks on both its names: so no open or creation of
//   a name, or of anything below a folder, runs beside a rename or deletion
//   of it (create's look for a staged file and its stage() cannot race a
//   rename of that name, and a rename's list of the files being written
//   below its folder stays complete while it runs). Requests on open
//   handles (read, write, flush, fsync, release, getattr and setattr of a
//   descriptor) take no path lock (nullpath_ok), so a close waiting for its
//   save holds up no request that names its path.
// - What the kernel adds: it holds a folder's lock during a rename, create
//   or unlink in it, and a file's during its write and fsync. So the waits
//   above stall the folder for their length, and a rename of a file whose
//   fsync (not close) waits for a save waits in the kernel.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "extension/daemon/file_provider_daemon.h"
#include "extension/mount/item_table.h"
#include "extension/mount/staged_file.h"

namespace tolvo::extension::mount {

struct DirEntry {
  std::string name;
  struct stat attributes {};
};

// An open handle as the kernel is to use it.
struct Opened {
  std::uint64_t fh = 0;
  // The kernel may keep the pages it has of this file.
  bool keep_cache = false;
  // Reads and writes go past the kernel's page cache, straight to the mount.
  bool direct_io = false;
};

class BucketFs {
 public:
  // `staging`: a private folder for the copies of files being written.
  BucketFs(daemon::FileProviderDaemon& file_providers, std::filesystem::path staging,
           Clock::duration fresh_for = std::chrono::seconds(10));
  ~BucketFs();
  BucketFs(const BucketFs&) = delete;
  BucketFs& operator=(const BucketFs&) = delete;

  int getattr(std::string_view path, struct stat& out, std::optional<std::uint64_t> fh);
  // A folder opened for listing; its handle follows the folder through
  // renames, as a file's does.
  int opendir(std::string_view path, std::uint64_t& fh);
  int readdir(std::uint64_t fh, std::vector<DirEntry>& out);
  int releasedir(std::uint64_t fh);
  int readdir(std::string_view path, std::vector<DirEntry>& out);
  int statfs(struct statvfs& out);

  int open(std::string_view path, int flags, Opened& out);
  int create(std::string_view path, int flags, Opened& out);
  // The local file behind an open handle, for reads straight from it.
  int local_fd(std::uint64_t fh, int& fd);
  int write(std::uint64_t fh, const char* data, std::size_t size, off_t offset);
  int flush(std::uint64_t fh);
  int fsync(std::uint64_t fh);
  int release(std::uint64_t fh);
  // The handle of an open whose program was interrupted and never got it:
  // released, and a file it alone had staged is dropped unsaved (what the
  // open truncated or created is not the program's doing any more).
  int abandon(std::uint64_t fh);
  int truncate(std::string_view path, off_t size, std::optional<std::uint64_t> fh);

  int mkdir(std::string_view path);
  int unlink(std::string_view path);
  int rmdir(std::string_view path);
  int rename(std::string_view from, std::string_view to, unsigned int flags);
  // Modes, owners and times are not kept by the bucket: accepted where the
  // item may be written, refused with EROFS where not.
  int setattr_not_kept(std::string_view path, std::optional<std::uint64_t> fh);

  // Files still open with unsaved changes, at unmount: each is named on
  // standard error. Returns how many (their writers never closed them).
  std::size_t open_with_unsaved_changes();

  // How the kernel is told to forget what it keeps of a file (attributes
  // and pages), by its kernel path. Set by the FUSE side before requests
  // come, and emptied before it goes; called from any request's thread,
  // never with a lock of this class held.
  void set_forget(std::function<void(const std::string& kernel_path)> forget);

 private:
  struct OpenFile;
  using StagedPtr = std::shared_ptr<StagedFile>;

  // The item at `path` ("" the root), enumerating its folder when what is
  // known is not fresh. -ENOENT when the folder's listing lacks it.
  int resolve(const std::string& path, KnownItem& out);
  // The file or folder at `path` whatever the listing says: from the table
  // when it knows it, else asked of the bucket. -ENOENT when there is none.
  int find_unlisted(const std::string& path, KnownItem& out);
  // The identifier the extension gives the file at `path`, for a name the
  // mount has not been told of yet.
  [[nodiscard]] static std::string file_identifier(const std::string& path);
  int enumerate(const std::string& folder);
  // open() of a file the mount knows of, with `file` the new handle.
  int open_known(std::string_view kernel_path, const KnownItem& known, int flags, std::shared_ptr<OpenFile> file,
                 Opened& out);
  // The local copy of `known` as it is in the bucket now: `fd` on it, `now`
  // the item the fetch found (`known` when the copy fetched before is still
  // its version, then `kept` is set).
  int fetch(const KnownItem& known, common::UniqueFd& fd, KnownItem& now, bool& kept);
  void forget_in_kernel(const std::string& kernel_path);
  // Sends the save `file` has due at `at`, if any, and again under the
  // file's new name when it was renamed while the save was on the way.
  int save(StagedFile& file, StagedFile::SaveAt at);
  platform::fileprovider::NSResult<daemon::ItemPtr> send_save(StagedFile::Save& due);
  // Deletes what a save that went stale wrote at `path`, if it is still there.
  void remove_stale(const StagedFile& file, const std::string& path, const daemon::ItemPtr& written);
  // A new staging copy in the staging folder, filled with `from` when given.
  int make_staging_copy(common::UniqueFd& fd, std::filesystem::path& file, const common::UniqueFd* from);
  // Registers `file` for its path, or joins the file already staged there
  // (then `file` is dropped), as a writer; the handles reading the path move
  // onto it. Returns the file the new handle is on.
  StagedPtr stage(StagedPtr file);
  // The file staged at `path`, with a new handle on it, or nothing.
  StagedPtr join_staged(const std::string& path, bool writes);
  // Handles reading a fetched copy follow their file: renamed from `from`
  // to `to` (what they read at `to` was replaced), or deleted.
  void follow_renamed_locked(const std::string& from, const std::string& to);
  void forget_deleted_locked(const std::string& path);
  // The file staged at `path`, or nothing.
  StagedPtr staged(const std::string& path);
  // Takes a removed file off its path.
  void unstage(const StagedPtr& file);

  // The two ways a rename goes, each answering 0 or a negative errno. A new
  // file that was never saved is renamed here alone (nothing when `from` is
  // no such file); anything else is moved in the bucket, and the files being
  // written at or below it follow.
  std::optional<int> rename_unsaved(const std::string& from, const std::string& to, bool no_replace);
  int rename_in_bucket(const std::string& from, const std::string& to, const KnownItem& target, bool no_replace);
  // The handle's entry, put in the table of open files.
  std::uint64_t add_handle(std::shared_ptr<OpenFile> file);
  // The same for a handle that only reads its fetched copy at file->path.
  std::uint64_t add_reading_handle(std::shared_ptr<OpenFile> file);
  [[nodiscard]] std::string identifier_of(const KnownItem& known) const;
  struct Handle {
    std::shared_ptr<OpenFile> file;
    StagedPtr staged;  // as it was when asked
  };
  Handle handle(std::uint64_t fh);
  int fail(std::string_view what, const std::string& path, const platform::fileprovider::NSError& error);
  void fill_attributes(const KnownItem& known, struct stat& out) const;
  static void fill_attributes(const struct stat& local, struct stat& out);
  // An item read from its fetched copy: the copy's size.
  void fill_attributes(const KnownItem& known, const struct stat& local, struct stat& out) const;

  daemon::FileProviderDaemon& daemon_;
  ItemTable table_;
  std::filesystem::path staging_;

  // Guards the tables below and the handles' changing fields; held only for
  // look-ups and changes of them, and while a save's end is entered in the
  // file and the item table at once (taken before a StagedFile's own lock,
  // never after; see the banner).
  std::mutex mu_;
  std::uint64_t next_handle_ = 1;
  std::map<std::uint64_t, std::shared_ptr<OpenFile>> open_;
  // The files being written, by path: every open of such a path uses it.
  std::map<std::string, StagedPtr> staged_;
  // The fetched copy of each file and the version it holds: a later open of
  // the same version reads it without fetching again.
  struct Fetched {
    std::filesystem::path local;
    std::string version;
    std::uint64_t size = 0;
  };
  std::map<std::string, Fetched> fetched_;
  std::function<void(const std::string&)> forget_;
  // The folders hidden behind a file of their name that have been named on
  // standard error (once each).
  std::set<std::string> said_hidden_;
};

}  // namespace tolvo::extension::mount
