/*
 * Answers questions about the process from its environment and /proc, and starts desktop helpers
 * as child processes, passing a failure to run them on as an error result.
 */
#include <cstdlib>

#include "common/child_process.h"
#include "platform/system/system.h"

namespace tolvo::platform::system {

std::optional<std::string> home_variable() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::string(home);
}

common::Result<std::filesystem::path> home_dir() {
  auto home = home_variable();
  if (!home || home->empty()) return common::fail(common::Code::kNotFound, "HOME not set");
  return std::filesystem::path(*home);
}

common::Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return common::fail(common::Code::kNotFound, ec.message());
  return path;
}

std::filesystem::path temp_dir() {
  // An empty TMPDIR counts as unset; returned as it is, it would turn paths joined to it into
  // relative ones.
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') return t;
  return "/tmp";
}

const char* opener_program() noexcept {
#if defined(__APPLE__)
  return "/usr/bin/open";
#else
  return "xdg-open";
#endif
}

common::Result<int> open_with_system(std::string_view target) {
  auto st = common::run_inherit({opener_program(), std::string(target)});
  if (!st) return std::unexpected(st.error());
  // An opener that ran but exited with a non-zero code still gives a value; the error branch above
  // is for run_inherit itself failing.
  return st->code_or_minus_one();
}

common::Status refresh_services_menu() {
#if defined(__APPLE__)
  auto st = common::run_inherit({"/System/Library/CoreServices/pbs", "-flush"});
  if (!st) return std::unexpected(st.error());
#endif
  return {};
}

}  // namespace tolvo::platform::system
