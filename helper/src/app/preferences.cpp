/*
 * Keeps two settings, the cache limit and the performance log switch, in the plug-in's property
 * list, and measures its cache folder. Storing reads the whole dictionary, replaces one key and
 * writes everything back, so the other keys survive. Readers treat a damaged file as empty and
 * fall back to defaults, whereas writers refuse it, since saving over it would lose its contents.
 * Nothing here locks the file between the read and the write, so stores must not overlap.
 */
#include "helper/src/app/preferences.h"

#include <sys/stat.h>

#include <cstdlib>
#include <limits>
#include <system_error>

#include "common/atomic_file.h"
#include "common/text.h"
#include "helper/src/app/plist_text_reader.h"
#include "platform/system/system.h"

namespace tolvo::helper::app {
namespace {

constexpr const char* kPlistRelative = "Library/Preferences/com.tolvo.plugin.plist";

// The lossy conversion changes a string only where it does not decode, so an unchanged result
// means valid text.
bool is_utf8(std::string_view s) { return common::utf8_lossy(s) == s; }

PlistDict empty_dict() { return PlistDict(plist_new_dict()); }

// Who reads the file, the plug-in or a person, keeps the permissions it had.
unsigned file_mode_or(const std::filesystem::path& path, unsigned fallback) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fallback;
  // Drops the file type and keeps the permission bits together with set-id and sticky.
  return st.st_mode & 07777;
}

}  // namespace

// Without a usable HOME the path is relative to the working directory.
std::filesystem::path plist_path() {
  auto home = platform::system::home_variable();
  if (!home || !is_utf8(*home)) return kPlistRelative;
  return std::filesystem::path(*home) / kPlistRelative;
}

// For reading only: the cause of a failure is lost here, so a dictionary from this function must
// not be written back.
PlistDict plist_read_dict() {
  auto dict = plist_read_dict_for_update();
  return dict ? std::move(*dict) : empty_dict();
}

common::Result<PlistDict> plist_read_dict_for_update() {
  const auto path = plist_path();
  auto unreadable = [&](const std::string& cause) {
    return common::fail(
        common::Code::kFailedPrecondition,
        "the preferences file " + path.string() + " cannot be read (" + cause + "), so it was left unchanged");
  };
  auto bytes = common::read_file(path);
  if (!bytes) {
    // A missing file is a normal start and gives an empty dictionary; other read errors must stop
    // the update.
    if (bytes.error().code == common::Code::kNotFound) return empty_dict();
    return unreadable(bytes.error().message);
  }
  // Nothing to keep: also what an interrupted in-place write by the plug-in leaves.
  if (bytes->empty()) return empty_dict();
  // libplist takes lengths as 32-bit numbers, so a larger size would be cut short by the casts
  // below.
  if (bytes->size() > std::numeric_limits<std::uint32_t>::max()) return unreadable("too large");
  const std::string_view text(*bytes);
  // Used only to recognise the form; the parsers get the full text. A file of nothing but blanks
  // has no first character, goes to the text reader and is refused, unlike one of zero bytes.
  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  PlistDict root;
  if (text.starts_with("bplist")) {
    plist_t node = nullptr;
    plist_from_bin(text.data(), static_cast<std::uint32_t>(text.size()), &node);
    root.reset(node);
    if (!root) return unreadable("not a valid binary property list");
  } else if (const auto first = body.find_first_not_of(" \t\r\n");
             first != std::string_view::npos && body[first] == '<') {
    plist_t node = nullptr;
    plist_from_xml(text.data(), static_cast<std::uint32_t>(text.size()), &node);
    root.reset(node);
    if (!root) return unreadable("not a valid XML property list");
  } else {
    auto parsed = parse_plist_text(text);
    if (!parsed) return unreadable("not a valid property list in text form: " + parsed.error().message);
    root = std::move(*parsed);
  }
  // Later calls look up and set keys, which needs a dictionary at the top.
  if (plist_get_node_type(static_cast<plist_t>(root.get())) != PLIST_DICT) {
    return unreadable("its top value is not a dictionary");
  }
  return root;
}

// Takes over the tree and frees it on return. The output is XML whatever form was read, so a
// binary or text file changes form with its first store and comments in it are gone.
common::Status plist_write_dict(PlistDict dict) {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(dict.get()), &xml, &length);
  if (xml == nullptr) return common::fail(common::Code::kInternal, "the property list could not be serialised");
  std::string text(xml, length);
  plist_to_xml_free(xml);
  const auto path = plist_path();
  auto st = common::write_file_atomic(path, text, {.create_parents = false, .mode = file_mode_or(path, 0644)});
  if (!st) return std::unexpected(st.error());
  return {};
}

// Digits with at most one leading plus: "+5" gives 5, while "+", "-5" and "5 " give none.
std::optional<std::uint64_t> parse_cache_limit_text(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. At 1844674407370955161 a next digit of 5
    // still fits, giving the 64-bit maximum, and a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Returns 0, meaning unlimited, for a missing key, a node that is not a string (an integer too)
// and text that does not parse.
std::uint64_t load_max_cache_bytes() {
  PlistDict dict = plist_read_dict();
  plist_t node = plist_dict_get_item(static_cast<plist_t>(dict.get()), kMaxCacheSizeKey);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return 0;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (value == nullptr) return 0;
  const std::string text(value);
  // libplist hands out an allocated copy that the caller must free; the node itself belongs to
  // dict.
  std::free(value);
  return parse_cache_limit_text(text).value_or(0);
}

common::Status store_max_cache_bytes(std::uint64_t bytes) {
  auto dict = plist_read_dict_for_update();
  if (!dict) return std::unexpected(dict.error());
  // Stored as decimal text because the reader above accepts only a string node. The dictionary
  // takes over the new node.
  plist_dict_set_item(static_cast<plist_t>(dict->get()), kMaxCacheSizeKey,
                      plist_new_string(std::to_string(bytes).c_str()));
  return plist_write_dict(std::move(*dict));
}

// Only a real boolean node counts; a string such as "true" reads as off.
bool load_perf_log_enabled() {
  PlistDict dict = plist_read_dict();
  plist_t node = plist_dict_get_item(static_cast<plist_t>(dict.get()), kPerfLogKey);
  if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  std::uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

common::Status store_perf_log_enabled(bool enabled) {
  auto dict = plist_read_dict_for_update();
  if (!dict) return std::unexpected(dict.error());
  plist_dict_set_item(static_cast<plist_t>(dict->get()), kPerfLogKey, plist_new_bool(enabled ? 1 : 0));
  return plist_write_dict(std::move(*dict));
}

std::optional<std::filesystem::path> cache_dir() {
  // An empty HOME is still set: the folder is then relative.
  auto home = platform::system::home_variable();
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / "Library" / "Caches" / "fm_tolvo_plugin";
}

// The same folder as text for messages and the opener, with bytes that do not decode replaced.
std::optional<std::string> cache_dir_path() {
  auto dir = cache_dir();
  if (!dir) return std::nullopt;
  return common::utf8_lossy(dir->native());
}

// Adds up the entries directly in the folder without descending. A missing or unreadable folder
// counts as 0.
std::uint64_t cache_used_bytes() {
  auto dir = cache_dir();
  if (!dir) return 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(*dir, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = common::utf8_lossy(it->path().filename().native());
    // Leaves out the database, the log and names with the endings SQLite gives its side files, so
    // cache.db-wal is skipped as well.
    if (name == "cache.db" || name == "perf.log" || name.ends_with("-shm") || name.ends_with("-wal")) continue;
    struct stat st {};
    // lstat measures a link itself and not its target. An entry that vanishes during the walk is
    // passed over.
    if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace tolvo::helper::app
