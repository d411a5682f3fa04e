// The bucket as a file system: each file-system request of the kernel turned
// into the calls the File Provider daemon makes on the extension (item lookup
// and enumeration for names and attributes, content fetch for reading,
// creation, modification and deletion for changes), with the extension's
// answers turned back into attributes, bytes and errno values.
//
// - Names and attributes come from enumerations, kept in the ItemTable.
// - Opening a file for reading fetches it through the extension (unless the
//   copy fetched last time is still the item's current version) and reads are
//   served from that local file.
// - A file opened for writing is written in a staging copy of the mount's own;
//   at close (flush) it is handed to the extension as a creation or a contents
//   modification, so close() reports whether the bucket took it.
// - Capabilities are honoured before anything is asked: what an item does not
//   allow fails with EROFS and no request.
//
// Every member function may be called from any thread but the main one (the
// daemon needs the main thread to run its queue) and returns 0 or a negative
// errno value. Paths are the kernel's ("/" and "/a/b").
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "extension/daemon/file_provider_daemon.h"
#include "extension/mount/item_table.h"

namespace tolvo::extension::mount {

struct DirEntry {
  std::string name;
  struct stat attributes {};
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
  int readdir(std::string_view path, std::vector<DirEntry>& out);
  int statfs(struct statvfs& out);

  // `keep_cache`: the kernel may keep the pages it has of this file.
  int open(std::string_view path, int flags, std::uint64_t& fh, bool& keep_cache);
  int create(std::string_view path, int flags, std::uint64_t& fh);
  // The local file behind an open handle, for reads straight from it.
  int local_fd(std::uint64_t fh, int& fd);
  int write(std::uint64_t fh, const char* data, std::size_t size, off_t offset);
  int flush(std::uint64_t fh);
  int fsync(std::uint64_t fh);
  int release(std::uint64_t fh);
  int truncate(std::string_view path, off_t size, std::optional<std::uint64_t> fh);

  int mkdir(std::string_view path);
  int unlink(std::string_view path);
  int rmdir(std::string_view path);
  int rename(std::string_view from, std::string_view to, unsigned int flags);
  // Modes, owners and times are not kept by the bucket: accepted where the
  // item may be written, refused with EROFS where not.
  int setattr_not_kept(std::string_view path);

  // Uploads of files still open with unsaved changes, at unmount. Returns how
  // many were left unsaved (their writers never closed them).
  std::size_t open_with_unsaved_changes();

 private:
  struct OpenFile;

  // The item at `path` ("" the root), enumerating its folder when what is
  // known is not fresh. -ENOENT when the folder's listing lacks it.
  int resolve(const std::string& path, KnownItem& out);
  int enumerate(const std::string& folder);
  int fetch(const KnownItem& known, common::UniqueFd& fd, bool& keep_cache);
  int upload(OpenFile& file);
  [[nodiscard]] std::string identifier_of(const KnownItem& known) const;
  std::shared_ptr<OpenFile> handle(std::uint64_t fh);
  std::shared_ptr<OpenFile> open_for_writing(const std::string& path);
  int fail(std::string_view what, const std::string& path, const platform::fileprovider::NSError& error);
  void fill_attributes(const KnownItem& known, struct stat& out) const;

  daemon::FileProviderDaemon& daemon_;
  ItemTable table_;
  std::filesystem::path staging_;

  std::mutex mu_;
  std::uint64_t next_handle_ = 1;
  std::map<std::uint64_t, std::shared_ptr<OpenFile>> open_;
  // The fetched copy of each file and the version it holds: a later open of
  // the same version reads it without fetching again.
  struct Fetched {
    std::filesystem::path local;
    std::string version;
    std::uint64_t size = 0;
  };
  std::map<std::string, Fetched> fetched_;
};

}  // namespace tolvo::extension::mount
