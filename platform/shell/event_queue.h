// Events on their way to the pages. Producers on any thread push into one FIFO
// that the main thread drains; the order of events for a window is kept.
//
// Memory stays bounded whatever the event rate: a progress event (a name
// ending in ":progress") that has not been delivered yet is replaced by a
// newer one of the same name for the same target, which takes its place at
// the end of the queue, so a page that falls behind sees the latest progress
// without a backlog. Every other event (done, result) is kept; producers block
// while too many of those are waiting, except on the consumer's own thread.
//
// A progress event is cheap to emit: its payload text may be left to be made
// (`make_payload`) by whoever hands it to a page, so a replaced one costs no
// JSON, and replacing one reuses its place in the queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvo::platform::shell {

struct QueuedEvent {
  std::string target;  // window label; empty for every window
  std::string name;
  std::string payload;  // compact JSON text, once made
  // Makes `payload` when it is still to be made; empty otherwise.
  std::function<std::string()> make_payload;

  // The payload's text, made now if it was left to be made.
  const std::string& payload_text();
};

[[nodiscard]] bool is_mergeable_event(std::string_view name) noexcept;

// Not thread-safe: the FIFO with the merging rule, used by EventQueue and by
// each window's backlog on the main thread.
class MergingFifo {
 public:
  void push(QueuedEvent event);
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
  // Events waiting that can never be merged away.
  [[nodiscard]] std::size_t unmergeable() const noexcept { return unmergeable_; }
  // Up to `max` events from the front, in order.
  [[nodiscard]] std::vector<QueuedEvent> take(std::size_t max);

 private:
  struct Pending {
    std::string target;
    std::string name;
    std::list<QueuedEvent>::iterator at;
  };
  [[nodiscard]] std::vector<Pending>::iterator find_pending(const QueuedEvent& event);

  std::list<QueuedEvent> items_;
  // A handful at most (one per progress event name and window): a scan costs
  // less than hashing a key for every chunk of a transfer.
  std::vector<Pending> pending_;
  std::size_t unmergeable_ = 0;
};

class EventQueue {
 public:
  // How soon the consumer is asked to call take_all().
  enum class Wake {
    kSoon,  // only progress is waiting: it may wait a little and merge meanwhile
    kNow,   // an event that is never merged is waiting
  };
  // `wake` is called (outside the lock, from the pushing thread) when an
  // event arrives and no wake of at least that urgency is outstanding since
  // the last take_all(); it must be thread-safe and cheap, and should make
  // the consumer call take_all() accordingly.
  EventQueue(std::size_t unmergeable_capacity, std::function<void(Wake)> wake);

  // The consumer's thread is never blocked by push().
  void set_consumer_thread(std::thread::id id);

  // Any thread.
  void push(QueuedEvent event);
  // Consumer: everything queued so far, oldest first.
  [[nodiscard]] std::vector<QueuedEvent> take_all();
  // Wakes blocked producers; later pushes are dropped and no wake is called.
  void close();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable room_;
  MergingFifo fifo_;
  std::function<void(Wake)> wake_;
  std::thread::id consumer_;
  bool wake_pending_ = false;
  bool urgent_pending_ = false;
  bool closed_ = false;
};

}  // namespace tolvo::platform::shell
