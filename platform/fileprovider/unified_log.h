// The unified log: entries with a level, a subsystem and a category, written
// by OSLog objects from any thread. Where the entries go is one process-wide
// sink: standard error by default (one line per entry); tests install a
// capturing sink (unified_log_capture.h).
//
// Callers hand over the finished text: the extension marks every value it
// logs as public, so nothing in a message is redacted.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/fileprovider/date.h"

namespace tolvo::platform::fileprovider {

// OSLogType (`standard` is the system's `.default`).
enum class OSLogType { standard, info, debug, error, fault };

// "Default", "Info", "Debug", "Error", "Fault".
[[nodiscard]] const char* OSLogTypeName(OSLogType type) noexcept;

struct OSLogEntry {
  Date date;
  OSLogType type = OSLogType::standard;
  std::string subsystem;
  std::string category;
  std::string message;
};

class OSLogSink {
 public:
  virtual ~OSLogSink() = default;
  // Any thread, several at once.
  virtual void write(const OSLogEntry& entry) = 0;
};

// Standard error, one line per entry ("TIME <Type> [subsystem:category] text"),
// each written with one call so that lines of threads never mix.
class StandardErrorLogSink final : public OSLogSink {
 public:
  void write(const OSLogEntry& entry) override;
};

// Replaces the process's sink and returns the previous one; nullptr puts
// standard error back. Entries being written keep the sink they started with.
std::shared_ptr<OSLogSink> installOSLogSink(std::shared_ptr<OSLogSink> sink);

class OSLog {
 public:
  OSLog(std::string subsystem, std::string category);

  [[nodiscard]] const std::string& subsystem() const noexcept { return subsystem_; }
  [[nodiscard]] const std::string& category() const noexcept { return category_; }

  // Never fails; the entry is made before the call returns.
  void log(OSLogType type, std::string_view message) const;

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace tolvo::platform::fileprovider
