/*
 * Fixes a transfer's id, start time and redacted URL at construction and puts them on both log
 * lines, so that the start and the end can be matched.
 */
#include "helper/src/transfer/single_transfer_log.h"

#include <unistd.h>

#include <utility>

#include "helper/src/transfer/body_text.h"
#include "helper/src/transfer/diagnostics_log.h"

namespace tolvo::helper::transfer {

using common::Json;

// id_ is built from kind_ and start_, which must stay declared before it: "upload" in process 42
// at 1000 gives "u42_1000".
SingleTransferLog::SingleTransferLog(std::string kind, const std::string& url)
    : kind_(std::move(kind)),
      start_(common::now_unix_ms()),
      id_(kind_.substr(0, 1) + std::to_string(::getpid()) + "_" + common::to_decimal(start_)),
      log_path_(utf8_lossy(diagnostics_log_path().string())),
      logged_url_(redacted_url_for_log(url)) {}

void SingleTransferLog::started(Json keys) const {
  keys["event"] = kind_ + "_start";
  keys[kind_ + "_id"] = id_;
  keys["ts_ms"] = common::saturate_u64(start_);
  keys["url"] = logged_url_;
  append_upload_diagnostic(std::move(keys));
}

void SingleTransferLog::ended(Json keys, const Failure* failure) const {
  const common::uint128 now = common::now_unix_ms();
  // The clock may have been set back since the start; the unsigned difference would then wrap, so
  // 0 is logged.
  keys["elapsed_ms"] = common::saturate_u64(now > start_ ? now - start_ : 0);
  keys[kind_ + "_id"] = id_;
  keys["ts_ms"] = common::saturate_u64(now);
  keys["url"] = logged_url_;
  keys["event"] = kind_ + (failure != nullptr ? "_error" : "_ok");
  if (failure != nullptr) keys["error"] = failure->object;
  append_upload_diagnostic(std::move(keys));
}

}  // namespace tolvo::helper::transfer
