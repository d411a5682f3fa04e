// What the mount knows of the bucket, as the File Provider daemon keeps its
// own record of a domain: items learnt from enumerations and from the
// extension's answers, keyed by path ("" is the root, "a/b" below it), and
// which folders have been enumerated and when.
//
// A name is answered from here while its folder's last enumeration is fresh:
// found, or known to be absent (no request at all: a shell's lookups of names
// it is about to create never reach the bucket). After that the folder is
// enumerated again. Items learnt one by one (the root, mutation answers) live
// as long as their folder's listing, or `fresh_for` when it has none.
//
// Thread-safe; every call takes the table's lock briefly and never calls out.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "extension/daemon/file_provider_daemon.h"

namespace tolvo::extension::mount {

using Clock = std::chrono::steady_clock;

struct KnownItem {
  std::string path;
  daemon::ItemPtr item;  // as the extension answered it
  bool folder = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
  std::string version;
  // Whether the item allowed writing when it was learnt: its mode. What a
  // change may do is asked of the item again when the change is made.
  bool writable = false;
};

enum class Known { kFound, kAbsent, kUnknown };

struct Lookup {
  Known known = Known::kUnknown;
  std::optional<KnownItem> item;  // with kFound
};

class ItemTable {
 public:
  explicit ItemTable(Clock::duration fresh_for) : fresh_for_(fresh_for) {}

  // The folder at `folder` holds exactly `children` (an enumeration's
  // answer). A file and a folder of one name (keys "a/x" and "a/x/y") cannot
  // both be shown: the file is. Returns the paths of the folders not shown.
  std::vector<std::string> put_listing(const std::string& folder, const std::vector<daemon::ItemPtr>& children);
  // One item learnt by itself (a lookup, a mutation's answer); also entered
  // in its folder's listing when that is known.
  void put(const std::string& path, const daemon::ItemPtr& item);
  // The item and, for a folder, everything below it.
  void remove(const std::string& path);
  // Forgets what is known below `folder` and the folder's listing, so the
  // next look enumerates it again.
  void forget_listing(const std::string& folder);

  [[nodiscard]] Lookup lookup(const std::string& path) const;
  // The fresh listing of a folder, in the enumeration's order.
  [[nodiscard]] std::optional<std::vector<KnownItem>> listing(const std::string& folder) const;

  [[nodiscard]] static KnownItem describe(std::string path, const daemon::ItemPtr& item);
  [[nodiscard]] static std::string parent_of(std::string_view path);
  [[nodiscard]] static std::string name_of(std::string_view path);
  [[nodiscard]] static std::string join(std::string_view folder, std::string_view name);

 private:
  struct Entry {
    KnownItem known;
    Clock::time_point learnt;
  };
  struct Listing {
    std::vector<std::string> names;  // enumeration order
    Clock::time_point listed;
  };
  [[nodiscard]] bool fresh(Clock::time_point at) const { return Clock::now() - at < fresh_for_; }
  void remove_locked(const std::string& path);

  const Clock::duration fresh_for_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> items_;
  std::map<std::string, Listing> listings_;
};

}  // namespace tolvo::extension::mount
