// The extension's one logger: every event goes to the unified log (subsystem
// "com.drovane.tolvo.fileprovider.extension", category "runtime") and, as one
// line, to the FileMaker plug-in's shared log file, so the plug-in's log shows
// the extension's work beside its own.
//
// Threads: log() may be called from any thread; it writes the unified-log
// entry on the caller's thread and queues the file append on the serial
// `queue`, which performs every append of the process in call order. Callers
// never wait for the disk. Appends still queued when the process ends are
// lost; a test waits for them with queue().sync().
#pragma once

#include <string_view>

#include "platform/fileprovider/dispatch_queue.h"
#include "platform/fileprovider/iso8601_date_formatter.h"
#include "platform/fileprovider/unified_log.h"

namespace tolvo::extension {

class TolvoExtensionLogger {
 public:
  TolvoExtensionLogger() = delete;

  // Never fails: a line that cannot be written is lost, its unified-log
  // entry is not.
  static void log(std::string_view message, std::string_view category);

  // Process-wide, made on first use, never destroyed.
  static platform::fileprovider::DispatchQueue& queue();
  static const platform::fileprovider::OSLog& unified();
  static const platform::fileprovider::NSISO8601DateFormatter& iso8601Formatter();
};

}  // namespace tolvo::extension
