/*
 * Finds the progress object registered for a transfer's token and sets its counts from the byte
 * numbers the bridge reports. The C callback filters the token and calls update(), which looks it
 * up under the lock, releases the lock and then applies the numbers on the main thread.
 */
#include "extension/progress_bridge.h"

#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "common/text.h"
#include "platform/fileprovider/dispatch_queue.h"

namespace tolvo::extension {
namespace {

namespace fp = platform::fileprovider;

struct State {
  std::mutex lock;
  // std::less<> lets update() search with a string_view without building a std::string.
  std::map<std::string, std::shared_ptr<fp::NSProgress>, std::less<>> progresses;
  bool installed = false;
};

State& state() {
  // Never destroyed: transfer threads may report while the process ends.
  static State* s = new State;
  return *s;
}

constexpr std::uint64_t kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Keeps completed within total and both within int64: 150 of 100 becomes 100 of 100. A total of 0
// means unknown and keeps an earlier total above 1, otherwise uses 1, so 5 of 0 on a fresh total
// of 1 shows 1 of 1. The total is set first.
void apply(fp::NSProgress& progress, std::uint64_t completed, std::uint64_t total) {
  std::int64_t new_total = 1;
  if (total > 0) {
    new_total = static_cast<std::int64_t>(total > kMaxCount ? kMaxCount : total);
  } else {
    new_total = progress.totalUnitCount() > 1 ? progress.totalUnitCount() : 1;
  }
  progress.setTotalUnitCount(new_total);
  const auto limit = static_cast<std::uint64_t>(new_total);
  progress.setCompletedUnitCount(static_cast<std::int64_t>(completed > limit ? limit : completed));
}

}  // namespace

void ProgressBridge::update(std::string_view token, std::uint64_t completed, std::uint64_t total) {
  std::shared_ptr<fp::NSProgress> progress;
  {
    std::lock_guard<std::mutex> guard(state().lock);
    const auto it = state().progresses.find(token);
    if (it == state().progresses.end()) return;
    // This copy keeps the object alive if unregister() removes the entry while the update waits
    // for the main thread.
    progress = it->second;
  }
  // A sync() to the main queue from the main thread would wait for itself, so the numbers are
  // applied directly there.
  if (fp::isMainThread()) {
    apply(*progress, completed, total);
  } else {
    fp::DispatchQueue::main().sync([&] { apply(*progress, completed, total); });
  }
}

void ProgressBridge::installCallbackIfNeeded() {
  std::lock_guard<std::mutex> guard(state().lock);
  if (state().installed) return;
  set_progress_callback(&braskProgressCallback);
  state().installed = true;
}

void ProgressBridge::registerProgress(const std::string& token, std::shared_ptr<fp::NSProgress> progress) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().progresses.insert_or_assign(token, std::move(progress));
}

void ProgressBridge::unregister(const std::string& token) {
  if (token.empty()) return;
  std::lock_guard<std::mutex> guard(state().lock);
  state().progresses.erase(token);
}

extern "C" void braskProgressCallback(const char* token, std::uint64_t completed, std::uint64_t total) {
  if (token == nullptr || *token == '\0') return;
  const std::string_view text(token, std::strlen(token));
  if (!common::is_valid_utf8(text)) return;
  ProgressBridge::update(text, completed, total);
}

}  // namespace tolvo::extension
