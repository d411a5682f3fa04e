// The bridge's first upload in a process looks up the machine's addresses:
// the public one at echo services on the internet, the local one by asking
// the routing table which address reaches public hosts, unless three settings
// name other places. Tests send traffic only to this machine, so every test
// bed points those settings at loopback before the code under test runs; a
// test may then point them at an echo server of its own on loopback.
#pragma once

#include <string>
#include <vector>

namespace tolvo::test_support {

inline constexpr char kPublicIpJsonUrlVar[] = "TOLVO_FILEPROVIDER_PUBLIC_IP_JSON_URL";
inline constexpr char kPublicIpTextUrlVar[] = "TOLVO_FILEPROVIDER_PUBLIC_IP_TEXT_URL";
inline constexpr char kRouteProbeVar[] = "TOLVO_FILEPROVIDER_ROUTE_PROBE_ADDRESSES";

// Sets the three settings in this process's environment, and so in every child
// that inherits it: echo URLs on a loopback port where nothing listens, and a
// loopback probe. setenv is not safe beside threads reading the environment:
// call it during set-up (S3TestBed::start does).
void keep_address_lookups_on_loopback();

// "NAME=VALUE" entries to start a child that uses the bridge with an explicit
// environment: the three settings as this process has them (the loopback ones
// where it has none) and the sanitizers' options.
[[nodiscard]] std::vector<std::string> bridge_child_environment();

}  // namespace tolvo::test_support
