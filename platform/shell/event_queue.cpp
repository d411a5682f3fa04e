#include "platform/shell/event_queue.h"

#include <limits>

namespace tolvo::platform::shell {
namespace {

constexpr std::string_view kProgressSuffix = ":progress";

std::string merge_key(const QueuedEvent& e) {
  std::string key = e.target;
  key.push_back('\0');
  key.append(e.name);
  return key;
}

}  // namespace

bool is_mergeable_event(std::string_view name) noexcept {
  return name.size() >= kProgressSuffix.size() && name.substr(name.size() - kProgressSuffix.size()) == kProgressSuffix;
}

void MergingFifo::push(QueuedEvent event) {
  if (!is_mergeable_event(event.name)) {
    items_.push_back(std::move(event));
    ++unmergeable_;
    return;
  }
  std::string key = merge_key(event);
  auto found = progress_.find(key);
  if (found != progress_.end()) items_.erase(found->second);
  items_.push_back(std::move(event));
  progress_[std::move(key)] = std::prev(items_.end());
}

std::vector<QueuedEvent> MergingFifo::take(std::size_t max) {
  std::vector<QueuedEvent> out;
  out.reserve(std::min(max, items_.size()));
  while (!items_.empty() && out.size() < max) {
    QueuedEvent& front = items_.front();
    if (is_mergeable_event(front.name)) {
      progress_.erase(merge_key(front));
    } else {
      --unmergeable_;
    }
    out.push_back(std::move(front));
    items_.pop_front();
  }
  return out;
}

EventQueue::EventQueue(std::size_t unmergeable_capacity, std::function<void()> wake)
    : capacity_(unmergeable_capacity == 0 ? 1 : unmergeable_capacity), wake_(std::move(wake)) {}

void EventQueue::set_consumer_thread(std::thread::id id) {
  std::lock_guard lock(mu_);
  consumer_ = id;
}

void EventQueue::push(QueuedEvent event) {
  std::function<void()> wake;
  {
    std::unique_lock lock(mu_);
    if (!is_mergeable_event(event.name) && std::this_thread::get_id() != consumer_) {
      room_.wait(lock, [&] { return closed_ || fifo_.unmergeable() < capacity_; });
    }
    if (closed_) return;
    fifo_.push(std::move(event));
    if (!wake_pending_) {
      wake_pending_ = true;
      wake = wake_;
    }
  }
  if (wake) wake();
}

std::vector<QueuedEvent> EventQueue::take_all() {
  std::vector<QueuedEvent> out;
  {
    std::lock_guard lock(mu_);
    out = fifo_.take(std::numeric_limits<std::size_t>::max());
    wake_pending_ = false;
  }
  room_.notify_all();
  return out;
}

void EventQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake_ = nullptr;
    fifo_ = MergingFifo();
  }
  room_.notify_all();
}

}  // namespace tolvo::platform::shell
