/*
 * Builds the JSON an install reports and the done document wrapped around it.
 * install_done_document keeps the whole install result under "details" and derives the message,
 * the ok flag and the status from its members, reading a member of an unexpected type as absent.
 * The functions share no state, so they can be called in any order.
 */
#include "helper/src/speech/install_result.h"

#include <cstdio>

#include "common/text.h"

namespace tolvo::helper::speech {

using common::Json;

Json whisper::err(std::string_view error_code, std::string_view message) {
  return Json{{"error_code", error_code}, {"message", message}, {"ok", false}};
}

Json paths_json(const std::filesystem::path& whisper_cli, const std::filesystem::path& metal_shaders) {
  return Json{{"metal_shaders", common::utf8_lossy(metal_shaders.native())},
              {"whisper_cli", common::utf8_lossy(whisper_cli.native())}};
}

std::string humanize_bytes(std::uint64_t bytes) {
  constexpr double kKb = 1024.0, kMb = kKb * 1024, kGb = kMb * 1024;
  const double n = static_cast<double>(bytes);
  char buf[64];
  // The unit is picked from the exact byte count, before rounding. 1048575 is still below 1 << 20,
  // so it prints as "1024 KB", while 1048576 prints as "1.0 MB".
  if (bytes >= (1ull << 30)) {
    std::snprintf(buf, sizeof buf, "%.2f GB", n / kGb);
  } else if (bytes >= (1ull << 20)) {
    std::snprintf(buf, sizeof buf, "%.1f MB", n / kMb);
  } else if (bytes >= (1ull << 10)) {
    std::snprintf(buf, sizeof buf, "%.0f KB", n / kKb);
  } else {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  }
  return buf;
}

Json install_done_document(InstallKind kind, std::string_view model_name, const Json& result,
                           std::string_view result_path) {
  // The returned pointer refers into `result`, so it is good only while that document lives
  // unchanged.
  const auto text = [&](const char* key) -> const std::string* {
    const auto it = result.find(key);
    return (it != result.end() && it->is_string()) ? &it->get_ref<const std::string&>() : nullptr;
  };
  // Only a boolean true is success: a missing "ok", or one holding the number 1, counts as
  // failure.
  const auto ok_it = result.find("ok");
  const bool ok = ok_it != result.end() && ok_it->is_boolean() && ok_it->get<bool>();

  std::string message;
  if (const auto* m = text("message")) {
    message = *m;
  } else if (ok && kind == InstallKind::kTools) {
    message = "Whisper tools installed";
  } else if (ok) {
    message = "Model " + std::string(model_name) + " installed";
    // A "bytes" of 1572864 adds " (1.5 MB)"; without a usable count the message ends after
    // "installed".
    const auto bytes = result.find("bytes");
    // Any integer that is not negative, whichever way the number was built.
    if (bytes != result.end() &&
        (bytes->is_number_unsigned() || (bytes->is_number_integer() && bytes->get<std::int64_t>() >= 0))) {
      message += " (" + humanize_bytes(bytes->get<std::uint64_t>()) + ")";
    }
  } else if (const auto* code = text("error_code")) {
    message = *code;
  } else {
    message = "install failed";
  }
  // A status in the result wins over the one derived from `ok`, and `ok` is not adjusted to match
  // it.
  const auto* status = text("status");
  return Json{{"details", result},
              {"message", message},
              {"ok", ok},
              {"result_path", result_path},
              {"status", status != nullptr ? *status : std::string(ok ? "done" : "error")}};
}

}  // namespace tolvo::helper::speech
