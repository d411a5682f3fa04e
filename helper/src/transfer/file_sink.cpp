/*
 * Sorts a response by its status at the head: a success streams each chunk through the hooks, any
 * other body is kept only up to a cap, and a failing hook's error is both stored with its stage
 * and returned.
 */
#include "helper/src/transfer/file_sink.h"

#include <limits>

#include "helper/src/transfer/exchange.h"

namespace tolvo::helper::transfer {

common::Status FileSink::on_head(const common::HttpResponseHead& head) {
  head_ = head;
  if (!is_success(head.status)) return {};
  if (auto st = hooks_.create(head); !st) {
    local_error_ = LocalError{Stage::kCreate, st.error()};
    return st;
  }
  streaming_ = true;
  return {};
}

common::Status FileSink::on_body(std::span<const char> chunk) {
  if (!streaming_) {
    if (kept_.size() < keep_) kept_.append(chunk.data(), std::min(chunk.size(), keep_ - kept_.size()));
    return {};
  }
  if (auto st = hooks_.write(chunk); !st) {
    local_error_ = LocalError{Stage::kWrite, st.error()};
    return st;
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Compares with the room left before adding, because the sum itself could wrap.
  written_ = chunk.size() > kMax - written_ ? kMax : written_ + chunk.size();
  if (hooks_.progress) hooks_.progress(written_);
  return {};
}

}  // namespace tolvo::helper::transfer
