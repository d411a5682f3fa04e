// Lets the C test program trust the test bed's CA (tests only; the library
// itself has no such entry point).
#include "bridge/src/http/http_agent.h"

extern "C" void tolvo_bridge_test_add_ca_file(const char* path) {
  tolvo::bridge::testing::set_extra_ca_file(path == nullptr ? std::string() : std::string(path));
}
