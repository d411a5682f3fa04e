/*
 * Routes the platform layer's environment reads and writes to the bridge's accessors, through a
 * store object that a static initialiser installs before main.
 */
#include "extension/bridge_environment.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "platform/fileprovider/process_info.h"

namespace tolvo::extension {
namespace {

using platform::fileprovider::EnvironmentStore;
using platform::fileprovider::ProcessInfo;

class BridgeEnvironmentStore final : public EnvironmentStore {
 public:
  std::optional<std::string> value(const std::string& name) override {
    char* text = tolvo_fileprovider_env_get(name.c_str());
    if (text == nullptr) return std::nullopt;
    // Copied before the bridge's text is freed; a null answer has already become nullopt, so an
    // empty variable stays distinct from a missing one.
    std::string out(text);
    tolvo_fileprovider_string_free(text);
    return out;
  }
  bool setValue(const std::string& name, const std::optional<std::string>& value) override {
    // No value goes out as a null pointer, an empty value as "", so the bridge can tell them
    // apart.
    return tolvo_fileprovider_env_set(name.c_str(), value ? value->c_str() : nullptr);
  }
};

// Before main, while the process has one thread, so that no read can race
// the switch of stores.
[[maybe_unused]] const bool g_adopted_before_main = (adoptBridgeEnvironment(), true);

}  // namespace

void adoptBridgeEnvironment() {
  static std::once_flag once;
  std::call_once(once, [] { ProcessInfo::installEnvironmentStore(std::make_shared<BridgeEnvironmentStore>()); });
}

}  // namespace tolvo::extension
