/*
 * Carries events from any thread to the pages that listen for them, keeps the table of open
 * windows and answers page calls. Emitted events go into the queue in Core, which wakes the main
 * thread; pump_events sorts them into one backlog per page, and flush hands these over in batches,
 * with delivery_finished making room for the next. Core::mu guards the labels, the observer and
 * the owner pointer, while pages_, paused_ and pumping_ have no lock and belong to the main
 * thread. A backend must detach before its own members go, since wakes end in its override.
 */
#include "platform/shell/shell_base.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

namespace tolvo::platform::shell {

using common::Code;
using common::Json;

// Shared by the shell and its handles, so it lives until the last of them is gone. The owner and
// the observer are called with mu held, and neither may come back to a method that locks it.
struct ShellBase::Core {
  explicit Core(ProcessSeams s) : seams(std::move(s)) {}

  // Holding mu across the call makes detach_events wait for a wake in progress; once owner is
  // cleared, no later wake reaches the shell.
  void wake(EventQueue::Wake how) {
    std::lock_guard lock(mu);
    if (owner != nullptr) owner->wake_main_thread(how);
  }
  bool has_window(std::string_view label) const {
    std::lock_guard lock(mu);
    return windows.find(label) != windows.end();
  }
  void emit(QueuedEvent e) {
    {
      std::lock_guard lock(mu);
      if (observer) {
        // Renders a deferred payload first, as the observer gets the event as const. A builder
        // from emit_progress then runs here, on the emitting thread and under mu.
        e.payload_text();
        observer(e);
      }
    }
    // Pushed after the lock is released: the queue's wake callback ends in Core::wake, which locks
    // mu itself and would deadlock.
    queue->push(std::move(e));
  }

  ProcessSeams seams;
  std::unique_ptr<EventQueue> queue;
  mutable std::mutex mu;
  std::function<void(const QueuedEvent&)> observer;  // under mu
  std::set<std::string, std::less<>> windows;        // under mu
  ShellBase* owner = nullptr;                        // under mu; null once detached
  std::atomic<bool> shows_pages{true};
};

namespace {

// The clone of the application handle that workers hold; it keeps the event
// path alive on its own, so a worker outliving the shell (tests) stays safe.
class CoreHandle final : public AppHandle {
 public:
  explicit CoreHandle(std::shared_ptr<ShellBase::Core> core) : core_(std::move(core)) {}

  void emit(std::string_view event, const Json& payload) override {
    core_->emit(QueuedEvent{"", std::string(event), common::dump_compact(payload), {}});
  }
  void emit_progress(std::string_view event, std::function<Json()> payload) override {
    // The builder travels with the event and may run on the main thread after the caller has
    // returned, so whatever it captures must still be valid then.
    core_->emit(QueuedEvent{"", std::string(event), {}, [make = std::move(payload)] {
                              return common::dump_compact(make());
                            }});
  }
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    if (!core_->has_window(label)) return;
    core_->emit(QueuedEvent{std::string(label), std::string(event), common::dump_compact(payload), {}});
  }
  bool window_exists(std::string_view label) const override { return core_->has_window(label); }
  bool shows_pages() const override { return core_->shows_pages.load(std::memory_order_relaxed); }
  void sleep_for(std::chrono::milliseconds duration) override { core_->seams.sleep(duration); }
  void exit(int code) override { core_->seams.exit(code); }

 private:
  std::shared_ptr<ShellBase::Core> core_;
};

// Events a with payload 1 and b with payload {"x":2} give [["a",1],["b",{"x":2}]]. Names are
// dumped as JSON to escape them; payloads are JSON text already and go in as they are.
std::string encode_batch(std::vector<QueuedEvent>& events) {
  std::string out = "[";
  for (auto& e : events) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('[');
    out.append(common::dump_compact(Json(e.name)));
    out.push_back(',');
    out.append(e.payload_text());
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

[[nodiscard]] common::Result<std::pair<std::string, std::uint64_t>> listener_args(const std::string& name, const Json& args,
                                                                    const char* id_key) {
  const Json* event = member(args, "event");
  const Json* id = member(args, id_key);
  if (event == nullptr || !event->is_string() || event->get_ref<const std::string&>().empty()) {
    return common::fail(Code::kInvalidArgument,
                        "invalid args `event` for command " + name + ": expected an event name");
  }
  if (id == nullptr || !id->is_number_unsigned()) {
    return common::fail(Code::kInvalidArgument, "invalid args `" + std::string(id_key) + "` for command " + name +
                                                    ": expected an unsigned integer");
  }
  return std::pair{event->get<std::string>(), id->get<std::uint64_t>()};
}

}  // namespace

ProcessSeams real_process_seams() {
  ProcessSeams seams;
  seams.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  seams.exit = [](int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // _exit runs no atexit handlers or static destructors, which other threads might still depend
    // on, and flushes nothing, hence the flushes before it.
    _exit(code);
  };
  return seams;
}

ShellBase::ShellBase(ShellContext context, CommandHandler handler, ProcessSeams seams, EventLimits limits)
    : context_(std::move(context)), handler_(std::move(handler)), limits_(limits) {
  ProcessSeams real = real_process_seams();
  if (!seams.sleep) seams.sleep = real.sleep;
  if (!seams.exit) seams.exit = real.exit;
  core_ = std::make_shared<Core>(std::move(seams));
  // Core owns the queue and the queue owns this callback: a shared pointer in it would form a
  // cycle that keeps Core alive for good.
  std::weak_ptr<Core> weak = core_;
  core_->queue = std::make_unique<EventQueue>(limits_.queue_capacity, [weak](EventQueue::Wake how) {
    if (auto core = weak.lock()) core->wake(how);
  });
  core_->owner = this;
  set_main_thread();
}

ShellBase::~ShellBase() { detach_events(); }

void ShellBase::detach_events() {
  {
    std::lock_guard lock(core_->mu);
    core_->owner = nullptr;
    core_->observer = nullptr;
  }
  // Closed outside the lock, because the queue's callback takes mu. A backend's destructor and
  // then ~ShellBase both come through here, so a second pass must do no harm.
  core_->queue->close();
}

void ShellBase::set_shows_pages(bool shows) { core_->shows_pages.store(shows, std::memory_order_relaxed); }

void ShellBase::set_main_thread() { core_->queue->set_consumer_thread(std::this_thread::get_id()); }

void ShellBase::set_emit_observer(std::function<void(const QueuedEvent&)> observer) {
  std::lock_guard lock(core_->mu);
  core_->observer = std::move(observer);
}

bool ShellBase::window_exists(std::string_view label) const { return core_->has_window(label); }

std::shared_ptr<AppHandle> ShellBase::handle() { return std::make_shared<CoreHandle>(core_); }

common::Status ShellBase::create_declared_windows() {
  for (const auto& spec : context_.windows) {
    if (auto st = create_window(spec); !st) return st;
  }
  return {};
}

void ShellBase::window_added(const std::string& label) {
  {
    std::lock_guard lock(core_->mu);
    core_->windows.insert(label);
  }
  // The lookup creates the page's empty entry; until it exists, event|listen from this window
  // answers that the window was not found.
  pages_[label];
}

void ShellBase::window_removed(const std::string& label) {
  {
    std::lock_guard lock(core_->mu);
    core_->windows.erase(label);
  }
  pages_.erase(label);
  // The page just erased may have been the one whose full backlog caused the pause, in which case
  // the events held back in the queue move on now.
  const bool was_paused = paused_;
  update_paused();
  if (was_paused && !paused_) pump_events();
}

std::size_t ShellBase::window_count() const {
  std::lock_guard lock(core_->mu);
  return core_->windows.size();
}

std::optional<common::Result<Json>> ShellBase::route_page_call(const std::string& window, std::string_view page_url,
                                                               std::string_view message) {
  auto parsed = common::parse_json(message);
  const Json* cmd = parsed && parsed->is_object() ? member(*parsed, "cmd") : nullptr;
  if (cmd == nullptr || !cmd->is_string()) return common::fail(Code::kInvalidArgument, "malformed page call");
  const std::string name = cmd->get<std::string>();
  // Stands before both branches below, so a foreign page reaches neither the built-in commands nor
  // the handler.
  if (!is_own_page_url(page_url)) {
    return common::fail(Code::kPermissionDenied,
                        "Command " + name + " not allowed: the calling page is not one of the application's pages");
  }
  const Json* args_in = member(*parsed, "args");
  // Missing and null args both count as an empty object; an array or a number is refused.
  Json args = (args_in == nullptr || args_in->is_null()) ? Json::object() : *args_in;
  if (!args.is_object()) {
    return common::fail(Code::kInvalidArgument, "invalid args for command " + name + ": expected an object");
  }

  if (is_builtin_command(name)) {
    if (context_.access.check(name, window, window, PageOrigin{true, {}}).empty()) {
      return common::fail(Code::kPermissionDenied, "Command " + name + " not allowed by ACL");
    }
    return run_builtin(window, name, args);
  }

  CommandOutcome outcome;
  if (handler_) {
    try {
      outcome = handler_(Invocation{name, std::move(args), window}, *this);
    } catch (const std::exception& e) {
      return common::fail(Code::kInternal, "Command " + name + " failed: " + e.what());
    } catch (...) {
      return common::fail(Code::kInternal, "Command " + name + " failed");
    }
  }
  switch (outcome.kind) {
    case CommandOutcome::Kind::kNotHandled:
      return common::fail(Code::kNotFound, "Command " + name + " not found");
    case CommandOutcome::Kind::kNoReply:
      return std::nullopt;
    case CommandOutcome::Kind::kReplied:
      break;
  }
  return std::move(outcome.reply);
}

common::Result<Json> ShellBase::run_builtin(const std::string& window, const std::string& name, const Json& args) {
  if (name == "event|listen") {
    auto a = listener_args(name, args, "handler");
    if (!a) return std::unexpected(a.error());
    auto page = pages_.find(window);
    if (page == pages_.end()) return common::fail(Code::kNotFound, "window " + window + " not found");
    // Handler 7 for "saved" is stored as listeners["saved"] = {7} and 7 is the answer, which the
    // page gives back as eventId to unlisten. Registering the same id twice leaves one entry.
    page->second.listeners[a->first].insert(a->second);
    return Json(a->second);
  }
  if (name == "event|unlisten") {
    auto a = listener_args(name, args, "eventId");
    if (!a) return std::unexpected(a.error());
    auto page = pages_.find(window);
    if (page != pages_.end()) {
      auto& listeners = page->second.listeners;
      if (auto it = listeners.find(a->first); it != listeners.end()) {
        it->second.erase(a->second);
        // pump_events takes the mere presence of a name as a sign that somebody listens; an empty
        // set left behind would keep events going to a page without listeners.
        if (it->second.empty()) listeners.erase(it);
      }
    }
    return Json();
  }
  if (name == "window|start_dragging") {
    if (auto st = start_dragging(window); !st) return std::unexpected(st.error());
    return Json();
  }
  if (name == "app|name") return Json(context_.identity.name);
  if (name == "app|version") return Json(context_.identity.version);
  if (name == "app|identifier") return Json(context_.identity.identifier);
  return common::fail(Code::kNotFound, "Command " + name + " not found");
}

void ShellBase::pump_events() {
  // While paused, events stay in the queue and its capacity applies. pumping_ turns away a nested
  // call made from inside a backend's deliver_batch.
  if (pumping_ || paused_) return;
  pumping_ = true;
  std::set<std::string, std::less<>> touched;
  for (auto& e : core_->queue->take_all()) {
    auto route = [&](const std::string& label, PageEvents& page) {
      if (page.listeners.find(e.name) == page.listeners.end()) return;  // nobody listens there
      e.payload_text();  // once, however many pages get it
      page.backlog.push(e);
      touched.insert(label);
    };
    if (e.target.empty()) {
      for (auto& [label, page] : pages_) route(label, page);
    } else if (auto it = pages_.find(e.target); it != pages_.end()) {
      route(it->first, it->second);
    }
  }
  // Flushing waits until everything taken is sorted, so that events share batches. Labels are
  // looked up afresh because a hand-over may change pages_.
  for (const auto& label : touched) {
    if (auto it = pages_.find(label); it != pages_.end()) flush(it->first, it->second);
  }
  update_paused();
  pumping_ = false;
}

// With the default limits, 1500 separate events leave as two batches of 512, and the other 476
// wait for delivery_finished. The slot is counted before the hand-over and given back at once if
// the page already has the batch.
void ShellBase::flush(const std::string& label, PageEvents& page) {
  while (page.in_flight < limits_.in_flight && !page.backlog.empty()) {
    auto batch = page.backlog.take(limits_.batch_size);
    std::string text = encode_batch(batch);
    ++page.in_flight;
    if (deliver_batch(label, std::move(text))) --page.in_flight;
  }
}

void ShellBase::delivery_finished(const std::string& label) {
  auto it = pages_.find(label);
  if (it == pages_.end()) return;
  // A window reopened under the same label starts at zero, and a late report meant for its
  // predecessor must not push the count below that.
  if (it->second.in_flight > 0) --it->second.in_flight;
  flush(it->first, it->second);
  const bool was_paused = paused_;
  update_paused();
  if (was_paused && !paused_) pump_events();
}

// One full page pauses the pump for all pages. Only unmergeable events count: with the default
// limit 1023 of them let it run and 1024 stop it, while progress that can merge does not add to
// the sum.
void ShellBase::update_paused() {
  paused_ = false;
  for (const auto& [label, page] : pages_) {
    if (page.backlog.unmergeable() >= limits_.backlog_capacity) paused_ = true;
  }
}

}  // namespace tolvo::platform::shell
