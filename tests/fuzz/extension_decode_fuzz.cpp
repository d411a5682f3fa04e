// fuzz-links: tolvo_fileprovider_extension
// What reaches the extension from outside: item identifiers from the system,
// the bridge's answers, configuration texts from the App Group. Decoding must
// never crash, identifiers must give clean paths, and a configuration must
// survive its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/text.h"
#include "extension/brask_bridge.h"
#include "extension/extension_s3_config.h"
#include "extension/tolvo_identifier.h"
#include "platform/fileprovider/process_info.h"
#include "platform/fileprovider/unified_log.h"

namespace {

class NoLog final : public tolvo::platform::fileprovider::OSLogSink {
 public:
  void write(const tolvo::platform::fileprovider::OSLogEntry&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  namespace fp = tolvo::platform::fileprovider;
  fp::installOSLogSink(std::make_shared<NoLog>());
  fp::ProcessInfo::setEnvironmentValue("TOLVO_PLUGIN_LOG_PATH", "/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo::extension;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string path = TolvoIdentifier::path(input);
  if (!tolvo::common::is_valid_utf8(path)) std::abort();
  if (!path.empty() && (path.front() == '/' || path.back() == '/')) std::abort();
  if (!path.empty() && TolvoIdentifier::path(TolvoIdentifier::directoryIdentifier(path)) != path) std::abort();
  // What an entry point acts on is what the identifier says, or nothing at
  // all; never the root in place of something else.
  if (auto decoded = TolvoIdentifier::decode(input)) {
    if (decoded->path != path) std::abort();
    if (!decoded->isDirectory && decoded->path.empty()) std::abort();
    if (decoded->isDirectory) {
      auto again = TolvoIdentifier::decodeFolder(TolvoIdentifier::directoryIdentifier(decoded->path));
      if (!again || *again != decoded->path) std::abort();
    }
  } else if (TolvoIdentifier::decodeFolder(input)) {
    std::abort();
  }

  // The answer as the bridge would hand it over: a heap text the client releases.
  char* answer = static_cast<char*>(std::malloc(size + 1));
  if (answer != nullptr) {
    std::memcpy(answer, data, size);
    answer[size] = '\0';
    (void)BraskBridge::decodeResponse<std::vector<ItemMetaPayload>>(answer, "list_items");
  }

  if (auto config = TolvoExtensionS3Config::decode(input)) {
    auto again = TolvoExtensionS3Config::decode(config->encoded());
    if (!again || !(*again == *config)) std::abort();
    if (config->read_only.value_or(false) != configurationIsReadOnly(input)) std::abort();
  }
  return 0;
}
