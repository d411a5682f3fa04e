#include "bridge/src/ffi/progress.h"

#include <mutex>

namespace tolvo::bridge::ffi {
namespace {

struct Slot {
  std::mutex mu;
  ProgressCallback callback = nullptr;
};

// Created on first use and never destroyed: transfers may report while the
// process ends.
Slot& progress_callback_cell() {
  static Slot* slot = new Slot();
  return *slot;
}

}  // namespace

void store_progress_callback(ProgressCallback callback) noexcept {
  Slot& slot = progress_callback_cell();
  std::lock_guard<std::mutex> lock(slot.mu);
  slot.callback = callback;
}

void report_progress(const std::optional<std::string>& token, std::uint64_t completed,
                     std::uint64_t total) noexcept {
  if (!token || token->empty()) return;
  ProgressCallback callback = nullptr;
  {
    Slot& slot = progress_callback_cell();
    std::lock_guard<std::mutex> lock(slot.mu);
    callback = slot.callback;
  }
  if (callback == nullptr) return;
  if (token->find('\0') != std::string::npos) return;
  // A private copy: the callback may keep the pointer only for the call.
  try {
    const std::string copy = *token;
    callback(copy.c_str(), completed, total);
  } catch (...) {
  }
}

}  // namespace tolvo::bridge::ffi
