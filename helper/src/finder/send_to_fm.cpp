#include "helper/src/finder/send_to_fm.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "common/atomic_file.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/system/system.h"

namespace tolvo::helper::finder::send_to_fm {

common::Result<std::filesystem::path> inbox_path() {
  auto home = platform::system::home_dir();
  if (!home) return common::fail(common::Code::kNotFound, "HOME not set");
  return *home / "Library" / "Application Support" / "Tolvo" / "finder-inbox.json";
}

std::string fmp_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // The cast matters for bytes above 0x7F: a negative char shifted right would index kHex below
    // its start. The two bytes of "é", C3 A9, become "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string rfc3339_utc(std::uint64_t unix_seconds) {
  // Days to civil date (Howard Hinnant's algorithm), no time-zone tables needed.
  const std::uint64_t days = unix_seconds / 86400;
  const std::uint64_t secs = unix_seconds % 86400;
  // Adding 719468 counts days from 0000-03-01, which puts the leap day at the end of a counted
  // year. For 951782400 seconds, days is 11016 and z 730484, giving era 4, doe 146096, yoe 399,
  // doy 365, mp 11, day 29 and month 2.
  const std::int64_t z = static_cast<std::int64_t>(days) + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, so the 1999 of
  // that example becomes 2000-02-29.
  if (month <= 2) ++year;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02llu:%02llu:%02lluZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<unsigned long long>(secs / 3600), static_cast<unsigned long long>(secs % 3600 / 60),
                static_cast<unsigned long long>(secs % 60));
  return buf;
}

std::string last_name(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The last part has no slash after it, so j is clamped to the size and i passes it, which ends
  // the loop. "/a/b/" yields "b", "a/." yields "a", and an empty path leaves no parts.
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    // "." steps are dropped except at the very start, where they name nothing.
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    i = j + 1;
  }
  if (parts.empty()) return "";
  const std::string_view last = parts.back();
  if (last == ".." || last == ".") return "";
  return std::string(last);
}

void run(const std::string& item_path) {
  struct stat st {};
  if (::stat(item_path.c_str(), &st) != 0) return;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 is negative and would wrap to a huge unsigned value, so it is written as
  // the epoch.
  const std::uint64_t mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;

  const common::Json inbox = {
      {"Mtime", rfc3339_utc(mtime)},
      {"Name", last_name(item_path)},
      {"Path", item_path},
      {"Size", size},
  };
  auto target = inbox_path();
  if (!target) return;
  std::error_code ec;
  std::filesystem::create_directories(target->parent_path(), ec);
  if (ec) return;
  // A unique temporary name: two hand-offs at the same moment never write
  // into one file, and the reader sees the old inbox or a whole new one.
  if (!common::write_file_atomic(*target, common::dump_compact(inbox), {.create_parents = false, .mode = 0666})) {
    return;
  }
  // Reached only once the new inbox is in place, so the script is not started for an item that was
  // never written.
  fire_callback_if_configured();
}

void fire_callback_if_configured() {
  auto inbox = inbox_path();
  if (!inbox) return;
  auto text = common::read_file(inbox->parent_path() / "finder-callback.json");
  if (!text) return;
  auto doc = common::parse_json(*text);
  if (!doc || !doc->is_object()) return;
  // A missing key, a value that is not a string and one of whitespace alone all come back empty,
  // and each ends the callback below.
  auto member = [&](const char* key) -> std::string {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return {};
    return std::string(common::trim_unicode_whitespace(it->get_ref<const std::string&>()));
  };
  const std::string script = member("script");
  if (script.empty()) return;
  const std::string file = member("file");
  if (file.empty()) return;
  const std::string url = "fmp://$/" + fmp_encode(file) + "?script=" + fmp_encode(script);
  (void)platform::system::open_with_system(url);
}

}  // namespace tolvo::helper::finder::send_to_fm
