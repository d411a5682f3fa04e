/*
 * Carries events from any thread to one consumer, keeping only the newest waiting progress event
 * per name and target. The inner list does the merging and counts the other events; the outer
 * queue adds the mutex, a limit on that count and the wake-up calls. Producers of non-progress
 * events wait for room until the consumer takes everything or the queue is closed.
 */
#include "platform/shell/event_queue.h"

#include <algorithm>
#include <limits>

namespace tolvo::platform::shell {
namespace {

constexpr std::string_view kProgressSuffix = ":progress";

}  // namespace

const std::string& QueuedEvent::payload_text() {
  if (make_payload) {
    payload = make_payload();
    // Dropping the maker ensures that it runs once and releases what it captured.
    make_payload = nullptr;
  }
  return payload;
}

bool is_mergeable_event(std::string_view name) noexcept { return name.ends_with(kProgressSuffix); }

std::vector<MergingFifo::Pending>::iterator MergingFifo::find_pending(const QueuedEvent& event) {
  return std::find_if(pending_.begin(), pending_.end(),
                      [&](const Pending& p) { return p.name == event.name && p.target == event.target; });
}

void MergingFifo::push(QueuedEvent event) {
  if (!is_mergeable_event(event.name)) {
    items_.push_back(std::move(event));
    ++unmergeable_;
    return;
  }
  // Splicing keeps list iterators valid, so the pending record still points at the right node.
  if (auto found = find_pending(event); found != pending_.end()) {
    // The newer event takes the older one's node, moved to the end.
    items_.splice(items_.end(), items_, found->at);
    *found->at = std::move(event);
    return;
  }
  items_.push_back(std::move(event));
  const QueuedEvent& added = items_.back();
  pending_.push_back({added.target, added.name, std::prev(items_.end())});
}

std::vector<QueuedEvent> MergingFifo::take(std::size_t max) {
  std::vector<QueuedEvent> out;
  out.reserve(std::min(max, items_.size()));
  while (!items_.empty() && out.size() < max) {
    QueuedEvent& front = items_.front();
    if (is_mergeable_event(front.name)) {
      // Must come before the move and the pop, as the search reads the event's name and target.
      pending_.erase(find_pending(front));
    } else {
      --unmergeable_;
    }
    out.push_back(std::move(front));
    items_.pop_front();
  }
  return out;
}

// A capacity of zero would make producers wait forever, so it becomes one.
EventQueue::EventQueue(std::size_t unmergeable_capacity, std::function<void(Wake)> wake)
    : capacity_(unmergeable_capacity == 0 ? 1 : unmergeable_capacity), wake_(std::move(wake)) {}

void EventQueue::set_consumer_thread(std::thread::id id) {
  std::lock_guard lock(mu_);
  consumer_ = id;
}

void EventQueue::push(QueuedEvent event) {
  std::function<void(Wake)> wake;
  const bool urgent = !is_mergeable_event(event.name);
  {
    std::unique_lock lock(mu_);
    // The consumer must not wait here, since only its own take makes room.
    if (urgent && std::this_thread::get_id() != consumer_) {
      room_.wait(lock, [&] { return closed_ || fifo_.unmergeable() < capacity_; });
    }
    if (closed_) return;
    fifo_.push(std::move(event));
    // Between two takes, a progress event followed by two urgent ones wakes with kSoon, then kNow,
    // then not at all.
    if (!wake_pending_ || (urgent && !urgent_pending_)) {
      wake_pending_ = true;
      urgent_pending_ = urgent_pending_ || urgent;
      wake = wake_;
    }
  }
  if (wake) wake(urgent ? Wake::kNow : Wake::kSoon);
}

std::vector<QueuedEvent> EventQueue::take_all() {
  std::vector<QueuedEvent> out;
  {
    std::lock_guard lock(mu_);
    out = fifo_.take(std::numeric_limits<std::size_t>::max());
    // Cleared under the same lock as the take, so the next push wakes the consumer again.
    wake_pending_ = false;
    urgent_pending_ = false;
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
  // Blocked producers wake, see the closed flag and drop their events.
  room_.notify_all();
}

}  // namespace tolvo::platform::shell
