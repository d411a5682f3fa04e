// The bridge's two process-wide HTTP agents: the storage agent, used by every
// storage request, and the look-up agent of the upload metadata. Each is one
// common::HttpClient built on first use (whichever thread comes first builds
// it, the others wait), kept for the life of the process and shared by all
// threads; never replaced or closed.
//
// Both verify servers against the system's roots, plus the certificates of the
// PEM file named by TOLVO_EXTRA_CA_FILE when that variable is set when the
// agent is built (a test seam; it never replaces the roots).
#pragma once

#include <chrono>
#include <cstddef>

#include "bridge/src/core/bridge_error.h"
#include "common/http_client.h"

namespace tolvo::bridge::http {

// A response body read as text may hold at most this many bytes.
inline constexpr std::size_t kMaxTextBody = 10u * 1024u * 1024u;

// Proxy settings as libcurl would take them from the environment for an
// https URL, read through the bridge's locked environment instead (libcurl's
// own reads would race with the extension setting variables).
[[nodiscard]] common::ProxySettings proxy_settings_from_environment();

// Storage: connect 10 s, read and write 120 s, no overall limit, 16 idle
// connections in all and 8 per host, https only, bodies read 256 KiB at most
// at a time.
[[nodiscard]] common::HttpClientOptions storage_agent_options();
// The storage agent's read and write time-outs are fixed when it is built. A
// test that holds requests at its server lengthens them before the first
// request, so that a request left waiting shows as a hang rather than as a
// failure once the time-out has passed. Any thread; no effect once built.
void set_storage_agent_timeouts(std::chrono::milliseconds read_and_write);
// Look-up: connect 0.5 s, read and write 1.2 s, 2 idle connections.
[[nodiscard]] common::HttpClientOptions lookup_agent_options();

// The agents. When one cannot be built (libcurl, or an unreadable extra CA
// file) every call answers why, for the life of the process.
[[nodiscard]] common::Result<common::HttpClient*> s3_http_agent();
[[nodiscard]] common::Result<common::HttpClient*> metadata_lookup_agent();

}  // namespace tolvo::bridge::http
