/*
 * Turns log calls into timestamped entries and hands them to the process's current sink. Logging
 * takes a shared reference to the sink under a mutex and writes after releasing it; installing a
 * sink swaps the slot under the same mutex. A replaced sink therefore lives until its last running
 * write ends.
 */
#include "platform/fileprovider/unified_log.h"

#include <mutex>
#include <utility>

#include "platform/fileprovider/file_handle.h"
#include "platform/fileprovider/iso8601_date_formatter.h"

namespace tolvo::platform::fileprovider {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<OSLogSink>& sink_slot() {
  // Made on first use, so objects that log during static initialisation already find a sink.
  static std::shared_ptr<OSLogSink> slot = std::make_shared<StandardErrorLogSink>();
  return slot;
}

std::shared_ptr<OSLogSink> current_sink() {
  std::lock_guard<std::mutex> lock(sink_mutex());
  return sink_slot();
}

}  // namespace

const char* OSLogTypeName(OSLogType type) noexcept {
  switch (type) {
    case OSLogType::standard:
      return "Default";
    case OSLogType::info:
      return "Info";
    case OSLogType::debug:
      return "Debug";
    case OSLogType::error:
      return "Error";
    case OSLogType::fault:
      return "Fault";
  }
  // Reached only by a value outside the enumerators.
  return "Default";
}

void StandardErrorLogSink::write(const OSLogEntry& entry) {
  static const NSISO8601DateFormatter formatter(NSISO8601DateFormatWithInternetDateTime |
                                                NSISO8601DateFormatWithFractionalSeconds);
  std::string line = formatter.string(entry.date);
  line += " <";
  line += OSLogTypeName(entry.type);
  line += "> [";
  line += entry.subsystem;
  line += ':';
  line += entry.category;
  line += "] ";
  line += entry.message;
  line += '\n';
  (void)NSFileHandle::standardError().write(line);
}

std::shared_ptr<OSLogSink> installOSLogSink(std::shared_ptr<OSLogSink> sink) {
  if (!sink) sink = std::make_shared<StandardErrorLogSink>();
  std::lock_guard<std::mutex> lock(sink_mutex());
  // After the swap the parameter holds the previous sink, which goes back to the caller.
  std::swap(sink_slot(), sink);
  return sink;
}

OSLog::OSLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void OSLog::log(OSLogType type, std::string_view message) const {
  OSLogEntry entry{currentDate(), type, subsystem_, category_, std::string(message)};
  // No lock is held during the write, so a sink may itself log or install another without deadlock
  // on this mutex.
  current_sink()->write(entry);
}

}  // namespace tolvo::platform::fileprovider
