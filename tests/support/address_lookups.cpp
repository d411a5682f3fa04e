#include "tests/support/address_lookups.h"

#include <stdlib.h>

#include <utility>

namespace tolvo::test_support {
namespace {

// Port 1 on loopback: the look-up is refused at once and the upload goes on
// without a public address.
constexpr std::pair<const char*, const char*> kLoopbackSettings[] = {
    {kPublicIpJsonUrlVar, "https://127.0.0.1:1/"},
    {kPublicIpTextUrlVar, "https://127.0.0.1:1/"},
    {kRouteProbeVar, "127.0.0.1"},
};

}  // namespace

void keep_address_lookups_on_loopback() {
  for (const auto& [name, value] : kLoopbackSettings) ::setenv(name, value, 1);
}

std::vector<std::string> bridge_child_environment() {
  std::vector<std::string> env;
  for (const auto& [name, fallback] : kLoopbackSettings) {
    const char* value = ::getenv(name);
    env.push_back(std::string(name) + "=" + (value != nullptr ? value : fallback));
  }
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = ::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
  }
  return env;
}

}  // namespace tolvo::test_support
