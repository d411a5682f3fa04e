/*
 * Decides whether the calling test may run in this process, and otherwise runs this same binary as
 * a child filtered to that one test. An environment variable carries the test's name, which tells
 * the child to run the body instead of starting yet another process. On false the child's outcome
 * has already been reported, so the caller just returns.
 */
#include "tests/support/own_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/child_process.h"

extern char** environ;

namespace tolvo::test_support {
namespace {

constexpr const char* kOwnProcessEnv = "TOLVO_TEST_OWN_PROCESS";

std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info == nullptr ? std::string() : std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

bool in_own_process() {
  const std::string name = current_test_name();
  if (const char* mine = std::getenv(kOwnProcessEnv); mine != nullptr && name == mine) return true;
  // With a repeat count above 1, the single test would meet the state left by its own earlier
  // round.
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1 && GTEST_FLAG_GET(repeat) == 1) return true;

  common::ProcessSpec spec;
  spec.argv = {"/proc/self/exe", "--gtest_filter=" + name};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited entry is left out, since getenv could otherwise find it before the one added
    // below.
    if (!std::string(*e).starts_with(std::string(kOwnProcessEnv) + "=")) env.emplace_back(*e);
  }
  env.push_back(std::string(kOwnProcessEnv) + "=" + name);
  spec.env = std::move(env);
  auto run = common::run_and_capture(spec);
  if (!run) {
    ADD_FAILURE() << "cannot run " << name << " in a process of its own: " << run.error().message;
    return false;
  }
  // Exit 0 with nothing run (a filter that matched nothing) is no pass.
  const bool passed = run->status.success() && run->out.find("[  PASSED  ] 1 test.") != std::string::npos;
  if (!passed) {
    ADD_FAILURE() << name << " failed in a process of its own (exit "
                  << (run->status.signaled ? "by signal " + std::to_string(run->status.signal)
                                           : std::to_string(run->status.code))
                  << "):\n"
                  << run->out << run->err;
  }
  return false;
}

}  // namespace tolvo::test_support
