/*
 * Encodes text byte by byte for paths and queries through one shared routine, whose flag decides
 * whether "/" survives. Query strings and object paths are built on top of it.
 */
#include "bridge/src/sigv4/uri_encode.h"

#include <algorithm>

namespace tolvo::bridge::sigv4 {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

std::string encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (char ch : text) {
    // Unsigned, so that bytes from 0x80 up index kHex correctly: 0xC3 becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string uri_encode_path(std::string_view text) { return encode(text, true); }

std::string uri_encode_query_component(std::string_view text) { return encode(text, false); }

std::string canonical_query_string(const QueryPairs& pairs) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(pairs.size());
  for (const auto& [k, v] : pairs) {
    enc.emplace_back(uri_encode_query_component(k), uri_encode_query_component(v));
  }
  // Sorting must follow encoding, which changes the order: "a-" precedes "a/" raw, but "a%2F"
  // precedes "a-".
  std::stable_sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    // Every pair adds at least "=", so out is empty only before the first.
    if (!out.empty()) out.push_back('&');
    out.append(k).append("=").append(v);
  }
  return out;
}

// A key that begins with "/" keeps it: "/a" gives "//a".
std::string s3_object_path(std::string_view key) { return "/" + uri_encode_path(key); }

}  // namespace tolvo::bridge::sigv4
