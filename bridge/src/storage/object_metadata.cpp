/*
 * Turns the bucket's HTTP answers into items and key lists. For a folder, s3_list_children
 * requests page after page; parse_listing_page feeds each XML body to a ListingReader, which
 * collects raw entries during parsing and filters and converts them in finish(), and the merged
 * result is sorted once at the end. The prefix scan runs the same paging loop with the plainer
 * KeyScanReader and keeps keys rather than items. Both loops pass through advance_token before
 * asking again, so a repeated token ends the listing with an error. HEAD answers take a separate
 * path through item_from_head, sharing the tag and date helpers.
 */
#include "bridge/src/storage/object_metadata.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "bridge/src/http/signed_request.h"
#include "bridge/src/items/item_path.h"
#include "bridge/src/storage/name_order.h"
#include "bridge/src/xml/xml_events.h"
#include "common/civil_time.h"
#include "common/clock.h"
#include "common/text.h"

namespace tolvo::bridge::storage {
namespace {

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  auto v = common::parse_u64_decimal(s);
  // The range is checked on the 64-bit value, so 4294967296 is refused instead of wrapping to 0.
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::int32_t> parse_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
    // A plus after the minus is refused here, so "-+5" gives nothing whatever signs the digit
    // parser accepts.
    if (!s.empty() && s.front() == '+') return std::nullopt;
  }
  auto v = common::parse_u64_decimal(s);
  if (!v) return std::nullopt;
  // The negative side reaches one further: "-2147483648" passes and "2147483648" does not.
  // Negating in 64 bits keeps that lowest value from overflowing.
  const std::uint64_t limit = negative ? 2147483648ull : 2147483647ull;
  if (*v > limit) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*v)
                                            : static_cast<std::int64_t>(*v));
}

// Splits at every occurrence of sep; exactly `count` parts or nothing.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> split_exact(std::string_view s, char sep) {
  std::array<std::string_view, N> parts{};
  std::size_t i = 0;
  while (true) {
    const std::size_t at = s.find(sep);
    // Checked before storing, so a surplus piece never writes past the array: with N = 3,
    // "1:2:3:4" stops here on its fourth piece, while "1:2" leaves the loop with i = 2 and fails
    // below. Empty pieces count, so "1::3" splits into three and it is the number parsing that
    // rejects it.
    if (i >= N) return std::nullopt;
    parts[i++] = s.substr(0, at);
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  if (i != N) return std::nullopt;
  return parts;
}

// Converts textual date fields to Unix seconds, giving nothing as soon as one of them is not a
// number. signed_year lets the year carry a minus sign, which parse_http_date allows and
// parse_listing_time does not.
std::optional<std::int64_t> from_parts(std::string_view y, std::string_view mo, std::string_view d,
                                       std::string_view h, std::string_view mi, std::string_view s,
                                       bool signed_year) {
  std::optional<std::int32_t> year;
  if (signed_year) {
    year = parse_i32(y);
  } else if (auto u = parse_u32(y); u && *u <= 2147483647u) {
    year = static_cast<std::int32_t>(*u);
  }
  auto month = parse_u32(mo), day = parse_u32(d), hour = parse_u32(h), minute = parse_u32(mi),
       second = parse_u32(s);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  return common::unix_from_ymdhms(*year, *month, *day, *hour, *minute, *second);
}

// Every leading and trailing double quote goes (after the caller trimmed).
std::string_view strip_quotes(std::string_view text) noexcept {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// The digit's value from 0 to 15, or -1 for any other character, which callers must test before
// combining digits.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one ListObjectsV2 page of a folder listing. Entries are gathered as
// written and sorted out at the end: the element that says the keys are
// URL-encoded may come after them.
class ListingReader : public xml::XmlEvents {
 public:
  ListingReader(std::string_view prefix, std::int64_t page_time) : prefix_(prefix), page_time_(page_time) {}

  void on_start(std::string_view name) override {
    if (name == "Contents") {
      in_contents_ = true;
      // Starts from a blank entry, so an element missing from this one cannot inherit the previous
      // entry's size, tag or time.
      current_ = Entry{};
    } else if (name == "CommonPrefixes") {
      in_prefixes_ = true;
      current_ = Entry{};
      current_.folder = true;
    }
  }

  void on_text(std::string_view name, std::string_view raw) override {
    if (in_contents_) {
      if (name == "Key") {
        // Kept untrimmed, unlike the other fields: blanks are part of a key, and addressable()
        // later decides whether such a key can be shown.
        current_.key.assign(raw);
      } else if (name == "Size") {
        current_.size_text = std::string(xml::trim_xml_space(raw));
      } else if (name == "ETag") {
        current_.etag = normalize_etag(raw);
      } else if (name == "LastModified") {
        current_.modified = parse_listing_time(raw);
      }
    } else if (in_prefixes_) {
      // "Prefix" counts only inside CommonPrefixes; the page's own top-level Prefix, which echoes
      // the request, falls through and is ignored.
      if (name == "Prefix") current_.key.assign(raw);
    } else if (name == "IsTruncated") {
      page_.truncated = common::ascii_lower(xml::trim_xml_space(raw)) == "true";
    } else if (name == "NextContinuationToken") {
      const std::string_view token = xml::trim_xml_space(raw);
      if (!token.empty()) page_.next_token = std::string(token);
    } else if (name == "EncodingType") {
      url_encoded_ = xml::trim_xml_space(raw) == "url";
    }
  }

  void on_end(std::string_view name) override {
    // The end of a nested element such as Key arrives here too, so the name must match before the
    // entry is complete.
    if ((name == "Contents" && in_contents_) || (name == "CommonPrefixes" && in_prefixes_)) {
      in_contents_ = in_prefixes_ = false;
      entries_.push_back(std::move(current_));
    }
  }

  // Call once, after the whole document has been read: it decodes the stored keys in place and
  // moves the page out. Decoding comes before filtering because the prefix and address checks
  // compare real paths, not their escaped form.
  common::Result<ListingPage> finish() {
    for (auto& entry : entries_) {
      if (url_encoded_) {
        auto key = decode_listed_key(entry.key);
        if (!key) continue;  // not a key anyone can address
        entry.key = std::move(*key);
      }
      auto emitted = entry.folder ? emit_folder(entry) : emit_file(entry);
      if (!emitted) return std::unexpected(emitted.error());
    }
    return std::move(page_);
  }

 private:
  struct Entry {
    bool folder = false;
    std::string key;  // of a folder: its prefix
    std::optional<std::string> size_text;
    std::optional<std::string> etag;
    std::optional<std::int64_t> modified;
  };

  // A key that does not read back as itself (blanks around a segment, empty
  // or dot segments), or that no caller can hand back (a NUL, not UTF-8),
  // would address another object or none: it is left out.
  static bool addressable(std::string_view path) {
    if (path.find('\0') != std::string_view::npos || !common::is_valid_utf8(path)) return false;
    auto normal = items::normalize_virtual_path(path);
    return normal && *normal == path;
  }

  // One item per path and kind: a file and a folder of one name are both kept.
  bool first_of_page(std::string_view path, bool folder) {
    // The tag keeps the kinds apart in one set: a path "x" is held as "f:x" for the file and "d:x"
    // for the folder.
    std::string slot(folder ? "d:" : "f:");
    slot.append(path);
    return emitted_.insert(std::move(slot)).second;
  }

  common::Status emit_file(const Entry& entry) {
    const std::string& key = entry.key;
    // A key ending in a slash is a folder marker object, not a file to show.
    if (key.empty() || key.back() == '/') return {};
    // The key must go beyond the prefix: for "a/b/", "a/b/c.txt" stays, while "a/b" and "a/c.txt"
    // are dropped.
    if (!prefix_.empty() && (key.size() <= prefix_.size() || !key.starts_with(prefix_))) return {};
    // These filters run before the size is examined, so an entry that would be left out anyway
    // cannot fail the page with a bad Size.
    if (!addressable(key) || !first_of_page(key, false)) return {};
    // A size read as 0 would show a file with nothing in it.
    const auto size = entry.size_text ? common::parse_u64_decimal(*entry.size_text) : std::nullopt;
    if (!size) {
      return core::general(common::Code::kDataLoss, "ListObjectsV2 listed " + key +
                                                        " with a Size that is not a number: \"" +
                                                        entry.size_text.value_or("") + "\"");
    }
    // A LastModified that is absent or does not parse falls back to the time of the page.
    const std::uint64_t when = static_cast<std::uint64_t>(entry.modified.value_or(page_time_));
    page_.items.push_back(items::build_item(key, *size, false, entry.etag, when));
    return {};
  }

  common::Status emit_folder(const Entry& entry) {
    std::string_view path = entry.key;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return {};
    // The prefix still ends in its slash while path has lost its own, so the listed folder cannot
    // appear as its own child: "a/b" does not match "a/b/", but "a/b/c" does.
    if (!prefix_.empty() && path.substr(0, prefix_.size()) != prefix_) return {};
    if (!addressable(path) || !first_of_page(path, true)) return {};
    // A common prefix comes with no size, tag or time, so the folder gets 0, none and the page
    // time.
    page_.items.push_back(items::build_item(path, 0, true, std::nullopt, static_cast<std::uint64_t>(page_time_)));
    return {};
  }

  std::string prefix_;
  std::int64_t page_time_;
  ListingPage page_;
  std::vector<Entry> entries_;
  std::unordered_set<std::string> emitted_;
  bool in_contents_ = false, in_prefixes_ = false, url_encoded_ = false;
  Entry current_;
};

// Collects the keys of one scan page without judging them: no prefix check, no address check, no
// removal of duplicates. Keys stay encoded because EncodingType may follow them; the caller
// decodes them once parsing is over.
class KeyScanReader : public xml::XmlEvents {
 public:
  void on_start(std::string_view name) override {
    if (name == "Contents") {
      in_contents_ = true;
      key_.clear();
    }
  }
  void on_text(std::string_view name, std::string_view raw) override {
    if (in_contents_ && name == "Key") {
      key_.assign(raw);
    } else if (name == "IsTruncated") {
      truncated = common::ascii_lower(xml::trim_xml_space(raw)) == "true";
    } else if (name == "NextContinuationToken") {
      const std::string_view token = xml::trim_xml_space(raw);
      if (!token.empty()) next_token = std::string(token);
    } else if (name == "EncodingType") {
      url_encoded = xml::trim_xml_space(raw) == "url";
    }
  }
  void on_end(std::string_view name) override {
    if (name == "Contents" && in_contents_) {
      in_contents_ = false;
      // A Contents element without a key, or with an empty one, adds nothing.
      if (!key_.empty()) keys.push_back(key_);
    }
  }
  std::vector<std::string> keys;  // as written
  bool truncated = false;
  bool url_encoded = false;
  std::optional<std::string> next_token;

 private:
  bool in_contents_ = false;
  std::string key_;
};

constexpr char kTruncatedMessage[] = "ListObjectsV2 response truncated without continuation token";

// The token of the next page. A server that keeps saying "truncated" while
// handing back a token already used would keep the listing asking for ever.
[[nodiscard]] common::Status advance_token(std::optional<std::string>& token, std::unordered_set<std::string>& used,
                                           std::optional<std::string> next) {
  if (!next) return core::general(common::Code::kDataLoss, kTruncatedMessage);
  // The set remembers every token of this listing, not just the last, so a cycle such as t1, t2,
  // t1 is caught as well as an immediate repeat.
  if (!used.insert(*next).second) {
    return core::general(common::Code::kDataLoss, "ListObjectsV2 continuation token did not advance");
  }
  token = std::move(next);
  return {};
}

}  // namespace

std::string normalize_etag(std::string_view raw) { return std::string(strip_quotes(xml::trim_xml_space(raw))); }

std::optional<std::string> decode_listed_key(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      // Both digits must exist: in "a%4" the escape starts at i = 1 and 1 + 2 reaches the length
      // 3, so it is refused, while "a%41" goes on.
      if (i + 2 >= encoded.size()) return std::nullopt;
      const int high = hex_value(encoded[i + 1]), low = hex_value(encoded[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The result is not looked at again, so "%2B"
      // stays a plus and does not become a space.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return out;
}

std::optional<std::int64_t> parse_http_date(std::string_view value) {
  value = common::trim_unicode_whitespace(value);
  const std::size_t comma = value.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // What stands before the comma, the weekday, is not used.
  std::string_view rest = common::trim_unicode_whitespace(value.substr(comma + 1));
  std::array<std::string_view, 5> parts{};
  std::size_t n = 0;
  // Splits on runs of white space: "31 Jan 2024 23:59:59 GMT" gives day, month, year, time and
  // zone. Fewer than five pieces is malformed.
  while (!rest.empty() && n < parts.size()) {
    const std::size_t ws = rest.find_first_of(" \t\r\n\v\f");
    parts[n++] = rest.substr(0, ws);
    if (ws == std::string_view::npos) break;
    rest.remove_prefix(ws);
    rest = common::trim_unicode_whitespace(rest);
  }
  if (n < 5) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto month = std::find(kMonths.begin(), kMonths.end(), parts[1]);
  if (month == kMonths.end()) return std::nullopt;
  const auto hms = split_exact<3>(parts[3], ':');
  if (!hms) return std::nullopt;
  // The position in the table plus one, so "Jan" becomes "1"; it goes back to text because
  // from_parts takes text. The string has to live until that call, which only receives a view of
  // it.
  const std::string month_text = std::to_string(month - kMonths.begin() + 1);
  return from_parts(parts[2], month_text, parts[0], (*hms)[0], (*hms)[1], (*hms)[2], true);
}

std::optional<std::int64_t> parse_listing_time(std::string_view value) {
  value = common::trim_unicode_whitespace(value);
  const std::size_t t = value.find('T');
  if (t == std::string_view::npos || value.empty() || value.back() != 'Z') return std::nullopt;
  const std::string_view date = value.substr(0, t);
  std::string_view time = value.substr(t + 1);
  while (!time.empty() && time.back() == 'Z') time.remove_suffix(1);
  // Fractions of a second are dropped: "23:59:59.000" becomes "23:59:59". Without a dot, find
  // gives npos and the whole text is kept.
  time = time.substr(0, time.find('.'));
  const auto ymd = split_exact<3>(date, '-');
  const auto hms = split_exact<3>(time, ':');
  if (!ymd || !hms) return std::nullopt;
  return from_parts((*ymd)[0], (*ymd)[1], (*ymd)[2], (*hms)[0], (*hms)[1], (*hms)[2], false);
}

items::ItemMeta item_from_head(std::string_view path, const http::HttpResponse& response, std::int64_t now) {
  std::uint64_t size = 0;
  if (auto len = response.header("content-length")) size = common::parse_u64_decimal(*len).value_or(0);
  std::optional<std::string> etag;
  if (auto e = response.header("etag")) etag = normalize_etag(*e);
  // The caller's time stands in when the header is missing or cannot be parsed.
  std::int64_t modified = now;
  if (auto lm = response.header("last-modified")) modified = parse_http_date(*lm).value_or(now);

  items::ItemMeta item = items::build_item(path, size, false, std::move(etag), static_cast<std::uint64_t>(modified));
  item.content_type = response.header("content-type");
  for (const auto& [name, value] : response.head.headers) {
    // Header names have no fixed case, so "X-Amz-Meta-Owner" and "x-amz-meta-owner" both become
    // the metadata name "owner".
    const std::string lower = common::ascii_lower(name);
    constexpr std::string_view kMeta = "x-amz-meta-";
    if (lower.starts_with(kMeta)) {
      item.metadata.emplace(lower.substr(kMeta.size()), value);  // first value wins
    }
  }
  return item;
}

common::Result<items::ItemMeta> parse_head_object(const config::S3Config& config, std::string_view raw_path) {
  auto path = items::normalize_virtual_path(raw_path);
  if (!path) return std::unexpected(path.error());
  const std::int64_t now = common::now_secs();
  // The root has no object of its own to ask about, so it is answered as an empty-named folder.
  if (path->empty()) return items::build_item("", 0, true, std::nullopt, static_cast<std::uint64_t>(now));

  auto answer = http::execute_signed_request(config, "HEAD", sigv4::s3_object_path(*path), {}, {}, std::nullopt);
  if (!answer) {
    // Only a 404 status becomes not-found; other statuses and failures without an answer are
    // reported as request errors, so an outage is not mistaken for a missing object.
    if (answer.error().kind == http::RequestError::Kind::kStatus && answer.error().status == 404) {
      return core::not_found("object not found: " + *path);
    }
    return std::unexpected(http::describe_request_error(answer.error(), "HEAD object"));
  }
  return item_from_head(*path, *answer, now);
}

common::Result<ListingPage> parse_listing_page(std::string_view xml, std::string_view prefix, std::int64_t page_time) {
  ListingReader reader(prefix, page_time);
  // Items are built only after the XML has been read to its end; a broken document yields an
  // error, never a partial page.
  if (auto st = xml::read_xml_events(xml, reader); !st) {
    return core::general(common::Code::kDataLoss, "parse ListObjectsV2 XML failed: " + st.error().message);
  }
  return reader.finish();
}

void sort_listing(std::vector<items::ItemMeta>& items) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(items.size());
  // Lower-cased once per item, not at every comparison. The keys stay at the items' original
  // positions, which is why the sort below moves indices and leaves both vectors alone.
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(unicode_lower(items[i].name), i);
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Names equal after lower-casing, such as "A.txt" and "a.txt", keep the order in which they were
  // listed.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (items[a].is_directory != items[b].is_directory) return items[a].is_directory;
    return keys[a].first < keys[b].first;
  });
  std::vector<items::ItemMeta> sorted;
  sorted.reserve(items.size());
  // Moving waits until the sort is done, since the comparison still reads is_directory from the
  // items.
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

common::Result<std::vector<items::ItemMeta>> s3_list_children(const config::S3Config& config,
                                                              std::string_view folder_path) {
  // The closing slash limits the match to the folder itself: "a/b/" does not take in "a/bc".
  const std::string prefix = folder_path.empty() ? std::string() : std::string(folder_path) + "/";
  std::vector<items::ItemMeta> result;
  // Spans all pages, whereas the reader's own check covers one page; a folder reported again on a
  // later page is dropped here.
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> tokens;
  std::optional<std::string> token;
  while (true) {
    // Every page repeats the same query and only the token differs. The delimiter makes the server
    // fold deeper keys into CommonPrefixes, so only direct children come back.
    sigv4::QueryPairs query = {{"delimiter", "/"}, {"encoding-type", "url"}, {"list-type", "2"}, {"prefix", prefix}};
    if (token) query.emplace_back("continuation-token", *token);
    auto answer = http::execute_signed_request(config, "GET", "/", query, {}, std::nullopt);
    if (!answer) return std::unexpected(http::describe_request_error(answer.error(), "ListObjectsV2"));
    auto text = http::response_text(*answer);
    if (!text) {
      return core::general(common::Code::kDataLoss, "read ListObjectsV2 response failed: " + text.error().message);
    }
    auto page = parse_listing_page(*text, prefix, common::now_secs());
    if (!page) return std::unexpected(page.error());
    for (auto& item : page->items) {
      // The identifier names the path and the kind.
      if (seen.insert(item.id).second) result.push_back(std::move(item));
    }
    if (!page->truncated) break;
    if (auto st = advance_token(token, tokens, std::move(page->next_token)); !st) return std::unexpected(st.error());
  }
  // Sorted after the last page, because folders and files from different pages have to be
  // interleaved.
  sort_listing(result);
  return result;
}

common::Result<std::vector<std::string>> s3_list_all_keys_with_prefix(const config::S3Config& config,
                                                                      std::string_view prefix) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> tokens;
  std::optional<std::string> token;
  while (true) {
    // No delimiter is sent, so keys at every depth come back. The prefix is used as given: "a"
    // also matches "ab", and a caller that means one folder passes "a/".
    sigv4::QueryPairs query = {{"encoding-type", "url"}, {"list-type", "2"}, {"prefix", std::string(prefix)}};
    if (token) query.emplace_back("continuation-token", *token);
    auto answer = http::execute_signed_request(config, "GET", "/", query, {}, std::nullopt);
    if (!answer) {
      return std::unexpected(http::describe_request_error(answer.error(), "ListObjectsV2 prefix scan"));
    }
    auto text = http::response_text(*answer);
    if (!text) {
      return core::general(common::Code::kDataLoss,
                           "read ListObjectsV2 prefix scan response failed: " + text.error().message);
    }
    KeyScanReader reader;
    if (auto st = xml::read_xml_events(*text, reader); !st) {
      return core::general(common::Code::kDataLoss, "parse ListObjectsV2 keys XML failed: " + st.error().message);
    }
    for (auto& key : reader.keys) {
      // Without the EncodingType mark the key is already literal; decoding it would turn "a+b"
      // into "a b" and name another object.
      if (!reader.url_encoded) {
        keys.push_back(std::move(key));
        continue;
      }
      // The scan feeds deletes and moves: a key it cannot read would be left
      // behind, so the scan fails rather than pass over it.
      auto decoded = decode_listed_key(key);
      if (!decoded) {
        return core::general(common::Code::kDataLoss,
                             "ListObjectsV2 prefix scan listed a key that is not URL-encoded: " + key);
      }
      keys.push_back(std::move(*decoded));
    }
    // The token matters only on a truncated page; on the last page one that is missing or repeated
    // is no error.
    if (!reader.truncated) break;
    if (auto st = advance_token(token, tokens, std::move(reader.next_token)); !st) return std::unexpected(st.error());
  }
  return keys;
}

}  // namespace tolvo::bridge::storage
