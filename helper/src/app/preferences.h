// The preferences the FileMaker plug-in reads (cache limit, performance log),
// kept in a property list shared with the plug-in, and the cache folder whose
// used space the preferences window shows. Every call reads afresh; nothing
// is held in memory between calls. Main thread (one caller at a time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "helper/src/app/plist_node.h"

namespace tolvo::helper::app {

// An owned property-list dictionary.
using PlistDict = PlistNode;

inline constexpr const char* kMaxCacheSizeKey = "MaxCacheSizeBytes";
inline constexpr const char* kPerfLogKey = "PerfLogEnabled";

// $HOME/Library/Preferences/com.tolvo.plugin.plist; the relative path
// "Library/Preferences/com.tolvo.plugin.plist" when HOME is unset or not UTF-8.
[[nodiscard]] std::filesystem::path plist_path();

// The file's top dictionary (XML, binary or the older text form); an empty
// dictionary when the file is missing, unreadable, unparsable or not a
// dictionary at its top.
[[nodiscard]] PlistDict plist_read_dict();

// The same for a read-modify-write: an empty dictionary only when there is no
// file (or it is empty); a file that exists but cannot be read as a
// dictionary is an error whose message names the file, so that a store never
// replaces what the plug-in or a person keeps there.
[[nodiscard]] common::Result<PlistDict> plist_read_dict_for_update();

// Writes the dictionary in XML form to a sibling temporary file and renames it
// over the preferences file, so the plug-in never reads a half-written file.
// The folder is not created. The error is the writer's text.
[[nodiscard]] common::Status plist_write_dict(PlistDict dict);

// "MaxCacheSizeBytes" as a string of decimal digits (optional leading "+"),
// within 64 bits; anything else reads as 0 (no limit). The stores change one
// key and keep every other; they fail, leaving the file as it is, when it
// exists but cannot be read (plist_read_dict_for_update).
[[nodiscard]] std::uint64_t load_max_cache_bytes();
[[nodiscard]] common::Status store_max_cache_bytes(std::uint64_t bytes);

// "PerfLogEnabled" as a boolean; anything else reads as false.
[[nodiscard]] bool load_perf_log_enabled();
[[nodiscard]] common::Status store_perf_log_enabled(bool enabled);

// The text form of the cache limit; nullopt when it is not a usable number.
[[nodiscard]] std::optional<std::uint64_t> parse_cache_limit_text(std::string_view text) noexcept;

// $HOME/Library/Caches/fm_tolvo_plugin; none when HOME is unset.
[[nodiscard]] std::optional<std::filesystem::path> cache_dir();
// The same as text, invalid UTF-8 replaced.
[[nodiscard]] std::optional<std::string> cache_dir_path();

// Sizes of the folder's direct entries (not following links, not descending
// into sub-folders), leaving out the cache database with its side files and
// the performance log; 0 when there is no folder or it cannot be listed.
[[nodiscard]] std::uint64_t cache_used_bytes();

}  // namespace tolvo::helper::app
