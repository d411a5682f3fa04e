// A unified-log sink that keeps every entry in memory, for tests and for
// hosts that show the extension's log themselves.
//
//   auto capture = std::make_shared<CapturedOSLog>();
//   auto previous = installOSLogSink(capture);
//   ... run the code ...
//   EXPECT_TRUE(capture->contains("runtime", "bridge stat_item ok"));
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "platform/fileprovider/unified_log.h"

namespace tolvo::platform::fileprovider {

class CapturedOSLog final : public OSLogSink {
 public:
  void write(const OSLogEntry& entry) override;

  // Copies, in the order written.
  [[nodiscard]] std::vector<OSLogEntry> entries() const;
  // True when an entry of `category` holds `text` in its message.
  [[nodiscard]] bool contains(std::string_view category, std::string_view text) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<OSLogEntry> entries_;
};

}  // namespace tolvo::platform::fileprovider
