// Small fixtures shared by the bridge's test binaries: a private temporary
// folder, scoped environment variables (written through the bridge's own
// locked environment functions, as the extension would) and the environment
// of a child program on the bridge.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "bridge/src/core/environment.h"
#include "common/atomic_file.h"
#include "common/http_client.h"
#include "common/json.h"
#include "tests/support/address_lookups.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_files.h"

namespace tolvo::bridge::test {

using ScratchDir = test_support::TempDir;

// Sets (or, with nullopt, removes) variables for the life of the object and
// puts the previous values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, std::optional<std::string> value) {
    saved_.emplace_back(name, core::env_read(name));
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      (void)core::env_write(name, *value);
    } else {
      (void)core::env_remove(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using test_support::write_text;

// The whole environment of a child on the bridge: the CA to trust, the
// configuration, a group container and home of its own under `home`, and the
// address look-up settings as this process has them.
inline std::vector<std::string> child_environment(const std::filesystem::path& ca_file, const std::string& config,
                                                  const std::filesystem::path& home) {
  std::vector<std::string> env = {std::string(common::kExtraCaFileEnv) + "=" + ca_file.string(),
                                  "TOLVO_FILEPROVIDER_CONFIG_JSON=" + config,
                                  "TOLVO_FILEPROVIDER_GROUP_CONTAINER=" + (home / "c-group").string(),
                                  "HOME=" + home.string()};
  for (auto& entry : test_support::bridge_child_environment()) env.push_back(std::move(entry));
  return env;
}

// Takes an export's answer, releases it through the library and reads it.
inline common::Json envelope(char* text) {
  EXPECT_NE(text, nullptr);
  if (text == nullptr) return common::Json();
  const std::string copy = text;
  tolvo_fileprovider_string_free(text);
  auto parsed = common::parse_json(copy);
  EXPECT_TRUE(parsed) << copy;
  return parsed.value_or(common::Json());
}

}  // namespace tolvo::bridge::test
