// What the upload and the download share beyond the job frame: the
// diagnostic id and log path their result documents name, and the start and
// end lines they append to the transfer diagnostics log.
#pragma once

#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "helper/src/transfer/failures.h"

namespace tolvo::helper::transfer {

class SingleTransferLog {
 public:
  // Reads the start time once. `kind` ("upload" or "download") names the
  // log's events and id key; its first letter, the process id, "_" and the
  // start time make the diagnostic id.
  SingleTransferLog(std::string kind, const std::string& url);

  // Appends the start line: the job's `keys` with "event" ("<kind>_start"),
  // the id, "ts_ms" and the redacted URL.
  void started(common::Json keys) const;

  // Appends the end line: the job's `keys` with "elapsed_ms", the id,
  // "ts_ms", the redacted URL and "event" "<kind>_ok", or "<kind>_error" and
  // "error" (the failure object).
  void ended(common::Json keys, const Failure* failure) const;

  // The result document's "diagnostic_id" and "diagnostic_log_path": the
  // log's path as text, whether or not the log could be written.
  [[nodiscard]] const std::string& diagnostic_id() const { return id_; }
  [[nodiscard]] const std::string& diagnostic_log_path() const { return log_path_; }

 private:
  std::string kind_;
  common::uint128 start_;
  std::string id_;
  std::string log_path_;
  std::string logged_url_;
};

}  // namespace tolvo::helper::transfer
