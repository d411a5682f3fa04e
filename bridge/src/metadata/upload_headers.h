// The user metadata stored with every upload: the file's digest and name, and
// four values that describe the machine (hardware UUID, network hardware
// address, local and public IP address). The machine values are looked up
// once per process, on the first upload; what cannot be found, or does not
// have the form its kind must have, is left out. Nothing here fails an upload.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/src/sigv4/signer.h"
#include "common/http_client.h"

namespace tolvo::bridge::metadata {

// Settings, read when the machine values are looked up. The echo services
// answer the caller's public address as JSON {"ip": ...} and as bare text;
// the probe addresses (IPv4 or IPv6, comma separated) are only used to ask the
// routing table which local address reaches them: nothing is sent to them.
inline constexpr char kPublicIpJsonUrlVar[] = "TOLVO_FILEPROVIDER_PUBLIC_IP_JSON_URL";
inline constexpr char kPublicIpTextUrlVar[] = "TOLVO_FILEPROVIDER_PUBLIC_IP_TEXT_URL";
inline constexpr char kRouteProbeVar[] = "TOLVO_FILEPROVIDER_ROUTE_PROBE_ADDRESSES";
inline constexpr char kDefaultPublicIpJsonUrl[] = "https://api.ipify.org/?format=json";
inline constexpr char kDefaultPublicIpTextUrl[] = "https://checkip.amazonaws.com/";
inline constexpr char kDefaultRouteProbes[] = "8.8.8.8,1.1.1.1";

// "x-amz-meta-sha256", "x-amz-meta-originalfilename" when the path has a
// usable last component, then the machine values.
[[nodiscard]] sigv4::HeaderMap build_upload_metadata_headers(const std::filesystem::path& local_path,
                                                             std::string_view sha256_hex);

// A header value for the file name: the name itself when it is printable
// ASCII, else its RFC 2047 form "=?UTF-8?B?...?=". Nothing when the name is
// not UTF-8 or is blank.
[[nodiscard]] std::optional<std::string> original_filename_value(std::string_view file_name);

// The forms a machine value must have to be sent.
[[nodiscard]] bool is_uuid_form(std::string_view text) noexcept;
// Six colon-separated pairs of hex digits; the result is lower case.
[[nodiscard]] std::optional<std::string> hardware_address_value(std::string_view text);
// An IPv4 or IPv6 address, in the system's text form.
[[nodiscard]] std::optional<std::string> ip_address_value(std::string_view text);

// The first interface address of hardware-address form that is not all zero.
[[nodiscard]] std::optional<std::string> pick_hardware_address(const std::vector<std::string>& addresses);

// The local address a UDP socket connected to each target in turn (port 80)
// would use, unless it is unspecified or loopback.
[[nodiscard]] std::optional<std::string> resolve_local_ip(const std::vector<std::string>& targets);

// The JSON echo first, then the plain-text one; each answer must be an IP
// address.
[[nodiscard]] std::optional<std::string> resolve_public_ip(common::HttpClient& agent, const std::string& json_url,
                                                           const std::string& text_url);

// The process-wide machine values, built on first use.
[[nodiscard]] const sigv4::HeaderMap& auto_upload_metadata();

}  // namespace tolvo::bridge::metadata
