/*
 * Collects descriptive headers for an upload, treating each value as optional except the digest.
 * Machine values come from the platform, from the routing table and from HTTP echo services; each
 * candidate is checked for form before it enters the map. They are gathered once into a static
 * map, and every later upload copies from it, adding its own digest and file name. A lookup that
 * fails yields an empty optional and its header is left out, so no error travels up to the caller.
 */
#include "bridge/src/metadata/upload_headers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "bridge/src/core/environment.h"
#include "bridge/src/http/agents.h"
#include "common/json.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "platform/system/machine_identity.h"

namespace tolvo::bridge::metadata {
namespace {

// An echo answer is a few dozen bytes.
constexpr std::size_t kEchoBodyLimit = 4096;

bool is_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A variable that is unset and one that holds only blanks both give the fallback, so a setting
// cannot be switched off by emptying it.
std::string setting(const char* name, const char* fallback) {
  auto value = core::env_read(name);
  if (!value) return fallback;
  const std::string_view trimmed = common::trim_ascii(*value);
  return trimmed.empty() ? std::string(fallback) : std::string(trimmed);
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    // With no comma left, find returns npos and substr takes the rest of the text; the loop then
    // ends below.
    const std::string_view item = common::trim_ascii(text.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Transport failures, statuses outside 200 to 299 and bodies that are not UTF-8 all come back as
// nothing, which lets the caller move on to its next source.
std::optional<std::string> get_text(common::HttpClient& agent, const std::string& url) {
  common::HttpRequest req{.method = "GET", .url = url};
  req.proxy = http::proxy_settings_from_environment();
  common::ResponseBody body(kEchoBodyLimit);
  auto head = agent.send(req, body);
  if (!head || head->status < 200 || head->status >= 300) return std::nullopt;
  if (!common::is_valid_utf8(body.text())) return std::nullopt;
  return body.text();
}

// A connected UDP socket's local address, when it is a routable one.
std::optional<std::string> local_address_towards(const std::string& target) {
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  // Both pointers view the same storage. The branch whose parse succeeds sets the family, port and
  // length that the socket calls below rely on.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&remote);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&remote);
  // inet_pton accepts numeric addresses only, so a host name in the probe list is passed over
  // without a DNS lookup.
  if (::inet_pton(AF_INET, target.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(80);
    remote_len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, target.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(80);
    remote_len = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  common::UniqueFd fd(::socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  // Connecting a UDP socket only picks the route and the local address.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), remote_len) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (local.ss_family == AF_INET) {
    const in_addr& a = reinterpret_cast<const sockaddr_in*>(&local)->sin_addr;
    const std::uint32_t host = ntohl(a.s_addr);
    if (host == 0 || (host >> 24) == 127) return std::nullopt;
    if (::inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return std::nullopt;
  } else if (local.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a)) return std::nullopt;
    if (::inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return std::string(text);
}

sigv4::HeaderMap build_machine_values() {
  sigv4::HeaderMap values;
  if (auto uuid = platform::system::hardware_uuid_text(); uuid && is_uuid_form(*uuid)) {
    values["x-amz-meta-deviceuuid"] = *uuid;
  }
  if (auto mac = pick_hardware_address(platform::system::interface_hardware_addresses())) {
    values["x-amz-meta-macaddress"] = *mac;
  }
  if (auto local = resolve_local_ip(split_list(setting(kRouteProbeVar, kDefaultRouteProbes)))) {
    values["x-amz-meta-localip"] = *local;
  }
  // Without an agent the public address is skipped and the values found so far are still returned.
  if (auto agent = http::metadata_lookup_agent()) {
    if (auto ip = resolve_public_ip(**agent, setting(kPublicIpJsonUrlVar, kDefaultPublicIpJsonUrl),
                                    setting(kPublicIpTextUrlVar, kDefaultPublicIpTextUrl))) {
      values["x-amz-meta-publicip"] = *ip;
    }
  }
  return values;
}

}  // namespace

std::optional<std::string> original_filename_value(std::string_view file_name) {
  if (!common::is_valid_utf8(file_name) || common::trim_unicode_whitespace(file_name).empty()) return std::nullopt;
  bool printable = true;
  // Bytes of multi-byte UTF-8 characters fail this test whether char is signed (negative, below
  // 0x20) or unsigned (above 0x7e). Control characters such as line breaks fail too and so never
  // reach a header unencoded.
  for (char c : file_name) printable = printable && c >= 0x20 && c <= 0x7e;
  // An encoded-word's own opening would be decoded by readers: encode it too.
  if (printable && file_name.find("=?") == std::string_view::npos) return std::string(file_name);
  // For example "é.txt" becomes "=?UTF-8?B?w6kudHh0?=".
  return "=?UTF-8?B?" + common::base64_encode(file_name) + "?=";
}

bool is_uuid_form(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at these indexes; 32 digits and 4 dashes
    // make the length of 36.
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

std::optional<std::string> hardware_address_value(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every third character is a colon (indexes 2, 5, 8, 11, 14); 12 digits and 5 colons make the
    // length of 17.
    if (i % 3 == 2 ? text[i] != ':' : !is_hex(text[i])) return std::nullopt;
  }
  return common::ascii_lower(text);
}

std::optional<std::string> ip_address_value(std::string_view text) {
  const std::string candidate(common::trim_ascii(text));
  unsigned char bytes[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN] = {};
  for (int family : {AF_INET, AF_INET6}) {
    // Parsing and printing again gives one spelling per address: "2001:DB8:0:0:0:0:0:1" comes out
    // as "2001:db8::1". Text with anything besides the address fails to parse in both families.
    if (::inet_pton(family, candidate.c_str(), bytes) == 1 && ::inet_ntop(family, bytes, out, sizeof out) != nullptr) {
      return std::string(out);
    }
  }
  return std::nullopt;
}

std::optional<std::string> pick_hardware_address(const std::vector<std::string>& addresses) {
  for (const auto& raw : addresses) {
    auto value = hardware_address_value(common::trim_ascii(raw));
    if (value && *value != "00:00:00:00:00:00") return value;
  }
  return std::nullopt;
}

std::optional<std::string> resolve_local_ip(const std::vector<std::string>& targets) {
  // The order of the targets is the order of preference; later ones are tried only when the
  // earlier gave no usable address.
  for (const auto& target : targets) {
    if (auto address = local_address_towards(target)) return address;
  }
  return std::nullopt;
}

std::optional<std::string> resolve_public_ip(common::HttpClient& agent, const std::string& json_url,
                                             const std::string& text_url) {
  // Bad JSON, a missing or non-string "ip" and a value that is not an address all fall through to
  // the plain-text service, just as a failed request does.
  if (auto body = get_text(agent, json_url)) {
    auto doc = common::parse_json(*body);
    if (doc && doc->is_object()) {
      auto it = doc->find("ip");
      if (it != doc->end() && it->is_string()) {
        if (auto ip = ip_address_value(it->get<std::string>())) return ip;
      }
    }
  }
  if (auto body = get_text(agent, text_url)) return ip_address_value(*body);
  return std::nullopt;
}

const sigv4::HeaderMap& auto_upload_metadata() {
  // Initialization of a function static is thread-safe, so concurrent first uploads wait for a
  // single lookup, which may include two HTTP requests. Whatever was not found then stays absent
  // until the process ends, and later changes to the settings or the network have no effect.
  static const sigv4::HeaderMap values = build_machine_values();
  return values;
}

sigv4::HeaderMap build_upload_metadata_headers(const std::filesystem::path& local_path, std::string_view sha256_hex) {
  sigv4::HeaderMap headers = {{"x-amz-meta-sha256", std::string(sha256_hex)}};
  // A path that ends in "/" has no file name, and the header is then left out.
  if (local_path.has_filename()) {
    if (auto name = original_filename_value(local_path.filename().native())) {
      headers["x-amz-meta-originalfilename"] = std::move(*name);
    }
  }
  // emplace does not replace an existing entry, so the digest and name set above win over a
  // machine value of the same key.
  for (const auto& [name, value] : auto_upload_metadata()) headers.emplace(name, value);
  return headers;
}

}  // namespace tolvo::bridge::metadata
