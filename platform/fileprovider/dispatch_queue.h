// Dispatch queues as the extension uses them: the global concurrent queues by
// quality of service, serial queues with a label, and the main queue.
//
// Threads and ownership (this backend, on plain threads):
// - Global queues start every task at once on a worker of one shared pool;
//   the pool grows while all its workers are busy (no limit, as the system's
//   queues behave for blocking work) and idle workers leave after a while.
// - A serial queue runs its tasks one at a time, in order, on pool workers.
// - The main queue runs only on the process's main thread, and only while a
//   host drives it (main_queue_pump.h). A thread that submits to it
//   synchronously waits until the main thread has run the task; whoever hosts
//   the extension must keep the main queue running while such work may come.
//
// sync() called from a task already running on the same queue (or, for the
// main queue, from the main thread) runs the task in place instead of
// deadlocking. A task must not throw.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tolvo::platform::fileprovider {

// DispatchQoS.QoSClass (`standard` is the system's `.default`): recorded for
// each queue; this backend runs every class alike.
enum class DispatchQoS { userInteractive, userInitiated, standard, utility, background, unspecified };

class DispatchQueue {
 public:
  using Work = std::function<void()>;

  virtual ~DispatchQueue() = default;
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  [[nodiscard]] const std::string& label() const noexcept { return label_; }
  [[nodiscard]] DispatchQoS qos() const noexcept { return qos_; }

  // Queues the task and returns at once.
  virtual void async(Work work) = 0;
  // Queues the task and returns when it has run.
  virtual void sync(const Work& work) = 0;

  // sync() with the task's value.
  template <class F>
  std::invoke_result_t<F&> syncValue(F&& f) {
    using T = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<T>) {
      sync(std::forward<F>(f));
    } else {
      std::optional<T> out;
      sync([&] { out.emplace(f()); });
      return std::move(*out);
    }
  }

  // The process's queues; never destroyed.
  [[nodiscard]] static DispatchQueue& main();
  [[nodiscard]] static DispatchQueue& global(DispatchQoS qos);
  // A new serial queue. Tasks queued on it keep it alive until they have run.
  [[nodiscard]] static std::shared_ptr<DispatchQueue> serial(
      std::string label, DispatchQoS qos = DispatchQoS::unspecified);

 protected:
  DispatchQueue(std::string label, DispatchQoS qos) : label_(std::move(label)), qos_(qos) {}
  // sync() for queues that run tasks on another thread: queues the task with
  // async() and blocks until it has run.
  void asyncAndWait(const Work& work);

 private:
  std::string label_;
  DispatchQoS qos_;
};

// Thread.isMainThread: true on the process's first thread.
[[nodiscard]] bool isMainThread() noexcept;

}  // namespace tolvo::platform::fileprovider
