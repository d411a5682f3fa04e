/*
 * Plays the windows in memory: window operations change records in a vector, and posted tasks run
 * on whichever thread calls run(), run_pending() or run_until(). Other threads reach that thread
 * through post(), which queues a task under the mutex and wakes the loop; a wake of the event
 * queue takes the same way, and deliver_batch appends events to their window's record. The mutex
 * covers tasks, exit state and recorded emits but not the windows, so those must be touched on the
 * loop's thread only.
 */
#include "platform/shell/headless_shell.h"

#include <algorithm>

namespace tolvo::platform::shell {

using common::Code;
using common::Json;

namespace {

[[nodiscard]] common::Status no_window(std::string_view label) {
  return common::fail(Code::kNotFound, "window " + std::string(label) + " not found");
}

}  // namespace

// The base takes the seams out of options before options_ takes the rest, so options_.seams is
// left moved-from. The body must read options_, as the parameter is spent by then.
HeadlessShell::HeadlessShell(ShellContext context, CommandHandler handler, Options options)
    : ShellBase(std::move(context), std::move(handler), std::move(options.seams), options.limits),
      options_(std::move(options)) {
  set_shows_pages(options_.can_show);
  if (options_.record_emits) {
    set_emit_observer([this](const QueuedEvent& e) {
      std::lock_guard lock(mu_);
      emitted_.push_back(e);
    });
  }
}

// Must happen here: once the base destructor runs, the mutex and task queue that wake_main_thread
// uses are gone.
HeadlessShell::~HeadlessShell() { detach_events(); }

// The pointer goes into the vector, so it is good only until a window is added or erased.
HeadlessShell::WindowRecord* HeadlessShell::find(std::string_view label) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.spec.label == label; });
  return it == windows_.end() ? nullptr : &*it;
}

const HeadlessShell::WindowRecord* HeadlessShell::find(std::string_view label) const {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.spec.label == label; });
  return it == windows_.end() ? nullptr : &*it;
}

common::Status HeadlessShell::create_window(const WindowSpec& spec) {
  if (find(spec.label) != nullptr) {
    return common::fail(Code::kFailedPrecondition, "a window labelled " + spec.label + " already exists");
  }
  if (options_.refuse_windows.count(spec.label) != 0) {
    return common::fail(Code::kUnavailable, "window " + spec.label + " could not be created");
  }
  WindowRecord record;
  record.spec = spec;
  record.visible = spec.visible;
  windows_.push_back(std::move(record));
  window_added(spec.label);
  return {};
}

common::Status HeadlessShell::center_window(std::string_view label) {
  WindowRecord* w = find(label);
  if (w == nullptr) return no_window(label);
  ++w->center_requests;
  return {};
}

common::Status HeadlessShell::show_window(std::string_view label) {
  WindowRecord* w = find(label);
  if (w == nullptr) return no_window(label);
  if (!options_.can_show) {
    return common::fail(Code::kUnavailable, "no display to show window " + std::string(label) + " on");
  }
  w->visible = true;
  return {};
}

common::Status HeadlessShell::close_window(std::string_view label) {
  WindowRecord* w = find(label);
  if (w == nullptr) return no_window(label);
  // A window that is not closable stays, and the request still counts as a success.
  if (!w->spec.closable) return {};
  // label may view the record's own string, which the erase destroys, so window_removed gets a
  // copy.
  const std::string owned(label);
  windows_.erase(windows_.begin() + (w - windows_.data()));
  window_removed(owned);
  if (windows_.empty()) quit(0);
  return {};
}

int HeadlessShell::run() {
  set_main_thread();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
      // Quit goes before waiting tasks: after quit(2) with two tasks queued, run() returns 2 and
      // leaves both.
      if (quit_) return exit_code_;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void HeadlessShell::quit(int code) {
  {
    std::lock_guard lock(mu_);
    // The first code wins: quit(3), then quit(0) from the last window closing, still exits with 3.
    if (!quit_) exit_code_ = code;
    quit_ = true;
  }
  cv_.notify_all();
}

void HeadlessShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void HeadlessShell::run_pending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    // Tasks posted by the batch wait for the next call, so a task that posts itself again cannot
    // keep this from returning.
    batch.swap(tasks_);
  }
  for (auto& task : batch) task();
}

bool HeadlessShell::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    run_pending();
    if (done()) return true;
    std::unique_lock lock(mu_);
    // Only a new task ends the wait early; a condition made true by another thread without a
    // post() is noticed at the deadline.
    if (!cv_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) {
      // run_pending() locks the same mutex, so holding it here would deadlock.
      lock.unlock();
      run_pending();
      return done();
    }
  }
}

std::optional<HeadlessShell::WindowRecord> HeadlessShell::window(std::string_view label) const {
  const WindowRecord* w = find(label);
  if (w == nullptr) return std::nullopt;
  return *w;
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& w : windows_) labels.push_back(w.spec.label);
  return labels;
}

std::vector<QueuedEvent> HeadlessShell::emitted() const {
  std::lock_guard lock(mu_);
  return emitted_;
}

std::optional<common::Result<Json>> HeadlessShell::invoke(std::string_view label, std::string_view command, Json args,
                                                          std::optional<std::string> url) {
  const WindowRecord* w = find(label);
  if (w == nullptr) return common::Result<Json>(std::unexpected(no_window(label).error()));
  Json message = {{"cmd", std::string(command)}, {"args", std::move(args)}};
  const std::string from = url ? *url : page_url(w->spec.page);
  return route_page_call(std::string(label), from, common::dump_compact(message));
}

void HeadlessShell::wake_main_thread(EventQueue::Wake how) {
  // With no display no page listens: progress would only be taken to be
  // dropped, and the next event that is never merged takes it along.
  if (how == EventQueue::Wake::kSoon && !options_.can_show) return;
  // Queued at once for either urgency; the pump runs on the loop's thread, not on the pushing one.
  post([this] { pump_events(); });
}

bool HeadlessShell::deliver_batch(const std::string& label, std::string batch_json) {
  WindowRecord* w = find(label);
  if (w == nullptr) return true;
  auto batch = common::parse_json(batch_json);
  if (!batch) return true;
  // Each entry is a [name, payload] pair: [["a",1],["b",2]] appends (a, 1) and then (b, 2).
  for (auto& pair : *batch) w->events.emplace_back(pair.at(0).get<std::string>(), std::move(pair.at(1)));
  return true;
}

common::Status HeadlessShell::start_dragging(const std::string& label) {
  WindowRecord* w = find(label);
  if (w == nullptr) return no_window(label);
  ++w->drag_requests;
  return {};
}

}  // namespace tolvo::platform::shell
