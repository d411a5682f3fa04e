// ScopedEnv: sets (or, with nullopt, unsets) one environment variable for the
// life of the object and puts the previous value back afterwards.
//
//   tolvo::test_support::ScopedEnv home("HOME", dir.path().string());
//   tolvo::test_support::ScopedEnv no_home("HOME", std::nullopt);
//
// setenv is not safe beside threads that read the environment: set variables
// before the code under test starts its threads. The bridge's tests keep a
// class of their own that goes through the bridge's locked environment.
#pragma once

#include <optional>
#include <string>

namespace tolvo::test_support {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tolvo::test_support
