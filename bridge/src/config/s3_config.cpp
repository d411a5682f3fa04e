/*
 * Finds the storage settings for the bucket and turns their JSON into a checked S3Config. Loading
 * walks its sources in order and hands the first usable text to the parser, which gathers the
 * fields, tidies the domain and then tests the values. Installing runs the same parser first and
 * stores the result written out again, so the installed text is one that has already parsed. The
 * installed text and the memo of files read are process-wide, each behind its own mutex, and
 * parsing is done with neither held.
 */
#include "bridge/src/config/s3_config.h"

#include <array>
#include <map>
#include <mutex>
#include <optional>

#include "bridge/src/config/container_paths.h"
#include "bridge/src/core/environment.h"
#include "common/atomic_file.h"
#include "common/file_stamp.h"
#include "common/json.h"
#include "common/text.h"

namespace tolvo::bridge::config {
namespace {

using common::Json;

// Goes before faults of syntax, shape and type; the three messages below are sent as they stand.
constexpr char kInvalidPrefix[] = "invalid config JSON: ";
constexpr char kRequiredMessage[] =
    "config fields domain, region, access_key, secret_key, and bucket are required";
constexpr char kDomainMessage[] = "config domain must be a hostname without scheme or path";
constexpr char kBucketMessage[] =
    "config bucket must be a bucket name of letters, digits, '.', '-' and '_'";
// This order is relied on throughout: it gives the array form its positions, indexes the slots and
// the seen flags, and keeps the five required texts ahead of the one optional number.
constexpr std::array<const char*, 6> kFields = {"domain",     "region", "access_key",
                                                "secret_key", "bucket", "max_cache_bytes"};

std::unexpected<common::Error> invalid(std::string what) {
  return core::general(common::Code::kInvalidArgument, kInvalidPrefix + what);
}

// Line and column (both from 1) of a byte offset, for fault positions.
std::string position_text(std::string_view text, std::size_t byte) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(col);
}

[[nodiscard]] common::Result<std::string> read_text_field(const Json& value, const char* name) {
  // Names the field but never quotes its value, which may be the secret key.
  if (!value.is_string()) return invalid(std::string("field ") + name + " must be a string");
  return value.get<std::string>();
}

[[nodiscard]] common::Result<std::uint64_t> read_size_field(const Json& value) {
  // An explicit null means the same as leaving the field out. Negative numbers, fractions and
  // numbers in quotes are refused below.
  if (value.is_null()) return std::uint64_t{0};
  if (!value.is_number_unsigned()) {
    return invalid("field max_cache_bytes must be an unsigned integer");
  }
  return value.get<std::uint64_t>();
}

[[nodiscard]] common::Result<S3Config> read_fields(const Json& doc) {
  // Both document shapes are mapped onto these slots so that the type checks are written once.
  // They point into doc and own nothing.
  std::array<const Json*, 6> slots{};
  if (doc.is_object()) {
    // Keys that are not in kFields are passed over without a fault.
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = doc.find(kFields[i]);
      if (it != doc.end()) slots[i] = &*it;
    }
    // Stops before slot 5, max_cache_bytes, the only field that may be absent.
    for (std::size_t i = 0; i < 5; ++i) {
      if (slots[i] == nullptr) return invalid(std::string("missing field ") + kFields[i]);
    }
  } else if (doc.is_array()) {
    // Five elements leave slots[5] null, so the size keeps its default of 0; a sixth fills it.
    if (doc.size() < 5 || doc.size() > 6) {
      return invalid("expected an array of 5 or 6 elements, found " + std::to_string(doc.size()));
    }
    for (std::size_t i = 0; i < doc.size(); ++i) slots[i] = &doc[i];
  } else {
    return invalid("expected an object or an array");
  }
  S3Config c;
  // Same order as the first five names in kFields, so one index picks both the field and its
  // destination.
  std::array<std::string*, 5> texts = {&c.domain, &c.region, &c.access_key, &c.secret_key,
                                       &c.bucket};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Both accepted shapes have filled slots 0 to 4 by now, so this dereference cannot meet a
    // null.
    auto v = read_text_field(*slots[i], kFields[i]);
    if (!v) return std::unexpected(v.error());
    *texts[i] = std::move(*v);
  }
  if (slots[5] != nullptr) {
    auto v = read_size_field(*slots[5]);
    if (!v) return std::unexpected(v.error());
    c.max_cache_bytes = *v;
  }
  return c;
}

std::string normalize_domain(std::string_view raw) {
  // Trimmed first, since a leading space would hide the scheme from the prefix tests.
  std::string_view d = common::trim_unicode_whitespace(raw);
  auto strip_all = [&d](std::string_view prefix) {
    while (d.starts_with(prefix)) d.remove_prefix(prefix.size());
  };
  // Matching is case-sensitive and https goes before http, so an upper-case scheme, or an https
  // prefix nested inside an http one, stays in the text and is refused later by is_host_with_port.
  // A path after the host is not cut off either and fails there too.
  strip_all("https://");
  strip_all("http://");
  while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  return std::string(d);
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Host name of non-empty labels of letters, digits and "-", then an optional
// ":port". Anything else could move the request to another host than the one
// that was signed ("@", "?", "#", "\\", control characters).
bool is_host_with_port(std::string_view d) {
  std::string_view host = d;
  // Splits at the first colon. A second one lands in the port and fails the digit test, so bare
  // IPv6 addresses are refused.
  const std::size_t colon = d.find(':');
  if (colon != std::string_view::npos) {
    host = d.substr(0, colon);
    const std::string_view port = d.substr(colon + 1);
    // With one to five digits guaranteed, the stoul below cannot throw.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    const unsigned long value = std::stoul(std::string(port));
    // Five digits still allow 65536 to 99999, so the value itself is checked. Leading zeros pass:
    // "00443" counts as 443.
    if (value == 0 || value > 65535) return false;
  }
  if (host.empty()) return false;
  // Length of the current label. "a..b" meets its second dot with 0 and is refused; "a." reaches
  // the final return with 0 and is refused there.
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (is_alnum(c) || c == '-') {
      ++label;
    } else {
      return false;
    }
  }
  return label != 0;
}

bool is_bucket_name(std::string_view b) {
  if (b.empty()) return false;
  for (char c : b) {
    if (!is_alnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

bool blank(std::string_view s) { return common::trim_unicode_whitespace(s).empty(); }

std::mutex& runtime_config_mutex() {
  static std::mutex m;
  return m;
}

// Holds JSON text, not an S3Config, so that installed settings take the same path through the
// parser as the other sources. Use the returned reference only while holding runtime_config_mutex.
std::optional<std::string>& runtime_config_slot() {
  static std::optional<std::string> slot;
  return slot;
}

// What a configuration file held when last read, kept while its stamp says it
// is the same file: every operation looks its configuration up, and the
// stat is all it costs then.
struct ReadConfigFile {
  common::FileStamp stamp;
  std::optional<std::string> text;  // trimmed; nothing when blank or not UTF-8
};

// The mutex is not held during the stat or the read, so two threads may read one file at once; the
// later insert wins.
struct ConfigFileMemo {
  std::mutex mu;
  std::map<std::filesystem::path, ReadConfigFile> files;
};

ConfigFileMemo& config_file_memo() {
  static auto* memo = new ConfigFileMemo();  // never destroyed: threads may call while the process exits
  return *memo;
}

// A readable, non-blank UTF-8 file, or nothing.
std::optional<std::string> read_config_file(const std::filesystem::path& path) {
  // A handful of names in a process (the variables' file and the container's
  // two); the bound only guards against a caller that keeps changing them.
  constexpr std::size_t kMaxFiles = 16;
  ConfigFileMemo& memo = config_file_memo();
  // Stamped before reading. If the file is replaced in between, the new text is stored under the
  // old stamp and the next lookup reads again; stamping afterwards could keep old text under the
  // new stamp.
  const common::FileStamp stamp = common::stamp_file(path);
  {
    std::lock_guard<std::mutex> lock(memo.mu);
    const auto it = memo.files.find(path);
    if (it != memo.files.end() && common::still_current(it->second.stamp, stamp)) return it->second.text;
  }
  auto text = common::read_file(path);
  // A file there that could not be read is not remembered: permissions
  // mended later change no stamp. A missing one is, until it appears.
  if (!text && stamp.error == 0) return std::nullopt;
  // Stays empty for a missing, blank or non-UTF-8 file, and that answer is remembered as well, so
  // repeated lookups do not read the file again.
  std::optional<std::string> found;
  if (text && common::is_valid_utf8(*text) && !blank(*text)) {
    found = std::string(common::trim_unicode_whitespace(*text));
  }
  std::lock_guard<std::mutex> lock(memo.mu);
  // Dropping everything costs only a fresh read of each file. A path already present is replaced
  // in place and adds no entry, so it does not trigger the clearing.
  if (memo.files.size() >= kMaxFiles && !memo.files.contains(path)) memo.files.clear();
  memo.files.insert_or_assign(path, ReadConfigFile{stamp, found});
  return found;
}

}  // namespace

common::Result<S3Config> parse_s3_config(std::string_view text) {
  // A parsed object holds one value per key, so repeats have to be noticed in the callback, while
  // the keys go by.
  std::optional<std::string> duplicate;
  std::array<bool, 6> seen{};
  Json doc;
  try {
    Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
      // Depth 1 is the outermost object's own keys. In {"x":{"region":1}} the inner key comes at
      // depth 2 and is not counted.
      if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
        const auto& key = parsed.get_ref<const std::string&>();
        for (std::size_t i = 0; i < kFields.size(); ++i) {
          if (key == kFields[i]) {
            if (seen[i] && !duplicate) duplicate = kFields[i];
            seen[i] = true;
          }
        }
      }
      // Returning false would drop the value from the document.
      return true;
    };
    // The last two arguments ask for exceptions on faults and refuse comments in the JSON.
    doc = Json::parse(text.begin(), text.end(), cb, true, false);
  } catch (const Json::parse_error& e) {
    // e.what() quotes the text around the fault; only kind and place go out.
    const bool at_end = e.byte >= text.size();
    // The parser counts bytes from 1 while position_text takes an offset from 0; a 0 is passed on
    // as it is, since subtracting would wrap round.
    return invalid(std::string(at_end ? "unexpected end of input at " : "syntax error at ") +
                   position_text(text, e.byte == 0 ? 0 : e.byte - 1));
  } catch (const std::exception&) {
    return invalid("unreadable document");
  }
  if (duplicate) return invalid("duplicate field " + *duplicate);

  auto config = read_fields(doc);
  if (!config) return config;
  config->domain = normalize_domain(config->domain);
  // These fields are only tested, not trimmed: a bucket ending in a space passes here and fails
  // the name check below.
  if (config->domain.empty() || blank(config->region) || blank(config->access_key) ||
      blank(config->secret_key) || blank(config->bucket)) {
    return core::general(common::Code::kInvalidArgument, kRequiredMessage);
  }
  if (!is_host_with_port(config->domain)) return core::general(common::Code::kInvalidArgument, kDomainMessage);
  if (!is_bucket_name(config->bucket)) return core::general(common::Code::kInvalidArgument, kBucketMessage);
  return config;
}

std::string serialize_s3_config(const S3Config& c) {
  // Each string goes through the JSON writer for its quoting and escapes; the object around them
  // is joined by hand, which fixes the key order.
  auto str = [](const std::string& s) { return common::dump_compact(Json(s)); };
  return "{\"domain\":" + str(c.domain) + ",\"region\":" + str(c.region) +
         ",\"access_key\":" + str(c.access_key) + ",\"secret_key\":" + str(c.secret_key) +
         ",\"bucket\":" + str(c.bucket) +
         ",\"max_cache_bytes\":" + std::to_string(c.max_cache_bytes) + "}";
}

common::Result<S3Config> load_s3_config() {
  std::optional<std::string> installed;
  {
    std::lock_guard<std::mutex> lock(runtime_config_mutex());
    // Copied out, so a concurrent install cannot change the text while it is parsed.
    installed = runtime_config_slot();
  }
  if (installed && !blank(*installed)) return parse_s3_config(common::trim_unicode_whitespace(*installed));

  if (auto env = core::env_read_unicode("TOLVO_FILEPROVIDER_CONFIG_JSON"); env && !blank(*env)) {
    return parse_s3_config(common::trim_unicode_whitespace(*env));
  }
  if (auto file = core::env_read_unicode("TOLVO_FILEPROVIDER_CONFIG"); file && !blank(*file)) {
    // A file that gives no text does not end the search; control falls through to the container.
    if (auto text = read_config_file(std::string(common::trim_unicode_whitespace(*file)))) {
      return parse_s3_config(*text);
    }
  }
  // A failure to find the container is not reported itself; the search ends in the general message
  // below.
  if (auto root = group_container_root()) {
    for (const auto& p : {*root / "File Provider Storage" / ".tolvo-config.json",
                          *root / "config.json"}) {
      if (auto text = read_config_file(p)) return parse_s3_config(*text);
    }
  }
  return core::general(common::Code::kFailedPrecondition,
                       "S3 config is not installed in bridge memory and "
                       "TOLVO_FILEPROVIDER_CONFIG_JSON is empty");
}

common::Status install_config_json(std::string_view raw_json) {
  auto config = parse_s3_config(raw_json);
  if (!config) return std::unexpected(config.error());
  // Stores the normalised form, with max_cache_bytes written even if it was absent. Building it
  // before locking leaves only a move under the mutex.
  std::string text = serialize_s3_config(*config);
  std::lock_guard<std::mutex> lock(runtime_config_mutex());
  runtime_config_slot() = std::move(text);
  return {};
}

}  // namespace tolvo::bridge::config
