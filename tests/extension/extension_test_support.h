// A private world for one extension test: a home folder of its own, the
// plug-in's log file in it, the unified log captured, App Group containers as
// the test declares them, and helpers to write configuration sources.
// Environment changes go through the platform's store, which the extension
// has pointed at the bridge's locked accessor.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "common/json.h"
#include "extension/extension_logger.h"
#include "platform/fileprovider/app_group_containers.h"
#include "platform/fileprovider/file_provider_types.h"
#include "platform/fileprovider/process_info.h"
#include "platform/fileprovider/unified_log_capture.h"
#include "tests/support/temp_dir.h"

namespace tolvo::platform::fileprovider {
// Readable anchors in test failures.
inline void PrintTo(const NSFileProviderSyncAnchor& anchor, std::ostream* os) {
  *os << "anchor(";
  for (unsigned char c : anchor.rawValue) *os << static_cast<unsigned>(c) << " ";
  *os << ")";
}
}  // namespace tolvo::platform::fileprovider

namespace tolvo::extension::test {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;

inline constexpr char kGroup[] = "QM7ZX2RLT4.group.com.tolvo.fileprovider";
inline constexpr char kFallbackGroup[] = "com.tolvo.fileprovider";

inline std::string plist_with_string(const std::string& key, const std::string& value) {
  std::string escaped;
  for (char c : value) {
    if (c == '<') {
      escaped += "&lt;";
    } else if (c == '&') {
      escaped += "&amp;";
    } else {
      escaped += c;
    }
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>" + key +
         "</key><string>" + escaped + "</string></dict></plist>\n";
}

// The bridge's own identifier for a path (its C export), independent of the
// extension's decoding.
inline std::string bridge_id(const std::string& path, bool folder) {
  char* text = tolvo_fileprovider_item_id(path.c_str(), folder);
  auto doc = common::parse_json(text);
  tolvo_fileprovider_string_free(text);
  return doc ? (*doc)["result"]["id"].get<std::string>() : std::string();
}
inline std::string file_id(const std::string& path) { return bridge_id(path, false); }
inline std::string folder_id(const std::string& path) { return bridge_id(path, true); }

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class ExtensionWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    set_env("HOME", home_.path().string());
    set_env("TOLVO_PLUGIN_LOG_PATH", plugin_log().string());
    for (const char* name : {"TOLVO_FILEPROVIDER_CONFIG_JSON", "TOLVO_FILEPROVIDER_CONFIG",
                             "TOLVO_FILEPROVIDER_GROUP_CONTAINER"}) {
      set_env(name, std::nullopt);
    }
    previous_sink_ = fp::installOSLogSink(log_);
    fp::installAppGroupContainers(nullptr);
  }
  void TearDown() override {
    TolvoExtensionLogger::queue().sync([] {});
    fp::installOSLogSink(previous_sink_);
  }

  // Starts over in an empty home folder with an empty log.
  void fresh_home() {
    TolvoExtensionLogger::queue().sync([] {});
    home_ = test_support::TempDir();
    set_env("HOME", home_.path().string());
    set_env("TOLVO_PLUGIN_LOG_PATH", plugin_log().string());
    log_->clear();
  }

  static void set_env(const std::string& name, std::optional<std::string> value) {
    ASSERT_TRUE(fp::ProcessInfo::setEnvironmentValue(name, value)) << name;
  }

  // The platform knows these groups, each at home/<folder>.
  void know_groups(const std::map<std::string, std::string>& folders) {
    std::map<std::string, fs::path, std::less<>> paths;
    for (const auto& [group, folder] : folders) paths.emplace(group, home_ / folder);
    fp::installAppGroupContainers(std::make_shared<fp::FixedAppGroupContainers>(std::move(paths)));
  }

  void write(const fs::path& relative, const std::string& text) {
    ASSERT_TRUE(home_.write(relative.string(), text)) << relative;
  }

  // The preference value of a suite kept outside any known container.
  void write_preference(const std::string& suite, const std::string& value) {
    write("Library/Preferences/" + suite + ".plist", plist_with_string("tolvo_fileprovider_config_json", value));
  }

  fs::path plugin_log() const { return home_ / "logs" / "plugin.log"; }

  // Every queued append has reached the file.
  std::string plugin_log_text() {
    TolvoExtensionLogger::queue().sync([] {});
    return read_file(plugin_log());
  }

  bool diag_contains(const std::string& text) const { return log_->contains("tolvodiag", text); }

  test_support::TempDir home_;
  std::shared_ptr<fp::CapturedOSLog> log_ = std::make_shared<fp::CapturedOSLog>();
  std::shared_ptr<fp::OSLogSink> previous_sink_;
};

}  // namespace tolvo::extension::test
