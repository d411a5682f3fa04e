// The display-free parts of the shell: the access check, the page lookup with
// its Brotli decoding, the event path (order, merging, bounds) and the routing
// of page calls, driven through the headless backend.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/shell/access_table.h"
#include "platform/shell/event_queue.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/page_source.h"
#include "tests/platform/shell/shell_test_support.h"
#include "tests/support/waiting.h"

namespace tolvo::platform::shell {
namespace {

using common::Json;
using testing::local_entry;
using testing::TestPages;

// ---- Access table ----------------------------------------------------------

TEST(AccessTable, ChecksExactNameWindowAndOrigin) {
  AccessTable table;
  // An entry from local_entry covers the application's own pages in the listed windows; the same
  // command from a remote page is refused, even with a matching label.
  table.allow("event|listen", local_entry({"copy", "upload"}));
  AllowEntry remote;
  // With a remote URL pattern the entry is for remote pages. That is why app|version is granted to
  // "main" at tolvo.example but not to the local page in "main".
  remote.remote_url = *GlobPattern::compile("https://tolvo.example/*");
  remote.windows.push_back(*GlobPattern::compile("main"));
  table.allow("app|version", remote);
  table.allow("window|close", local_entry({"upload"}));
  // The same entry is both allowed and denied, so the result depends on nothing but which of the
  // two has precedence.
  table.deny("window|close", local_entry({"upload"}));

  const PageOrigin local{true, ""};
  struct Case {
    const char* command;
    const char* window;
    PageOrigin origin;
    bool allowed;
  };
  const Case cases[] = {
      {"event|listen", "upload", local, true},
      {"event|listen", "copy", local, true},
      {"event|listen", "Upload", local, false},   // labels match case-sensitively
      {"event|listen", "uploads", local, false},  // whole label only
      {"Event|listen", "upload", local, false},   // whole name, case included
      {"event|listen ", "upload", local, false},
      {"event|listen", "diag", local, false},
      {"event|listen", "upload", PageOrigin{false, "https://evil.example/"}, false},
      {"app|version", "main", PageOrigin{false, "https://tolvo.example/page"}, true},
      {"app|version", "main", local, false},
      {"window|close", "upload", local, false},  // denied wins
      {"window|set_size", "upload", local, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + c.window);
    // A refusal is an empty result from check, hence the negation. The window's label is passed
    // for both label arguments.
    EXPECT_EQ(!table.check(c.command, c.window, c.window, c.origin).empty(), c.allowed);
  }
}

TEST(AccessTable, GlobPatternsCompileAndMatch) {
  // An unclosed bracket and a backslash with nothing after it are rejected when the pattern is
  // compiled, so a malformed pattern does not turn into one that merely fails to match.
  EXPECT_FALSE(GlobPattern::compile("up[load").has_value());
  EXPECT_FALSE(GlobPattern::compile("trailing\\").has_value());
  auto star = GlobPattern::compile("up*");
  ASSERT_TRUE(star.has_value());
  EXPECT_TRUE(star->matches("upload"));
  EXPECT_FALSE(star->matches("Upload"));
  // A "]" right after the opening bracket is a member of the set and does not close it, so this
  // set holds "]" and "x".
  auto set = GlobPattern::compile("[]x]");
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->matches("]"));
}

// ---- Pages -----------------------------------------------------------------

TEST(PageLookup, FollowsTheFallbackChain) {
  // The keys are chosen so that each fallback has one place to land. "/progress" is found with
  // ".html" added, "/docs" has no "/docs.html" and goes on to "/docs/index.html", and "/style.css"
  // matches nothing and ends at "/index.html".
  TestPages pages({{"/index.html", "INDEX"},
                   {"/progress.html", "PROGRESS"},
                   {"/copy-progress.html", "COPY"},
                   {"/diag.html", "DIAG"},
                   {"/docs/index.html", "DOCS"}});
  struct Case {
    const char* path;
    const char* key;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/diag.html/", "/diag.html"},
      {"/copy%2Dprogress.html", "/copy-progress.html"},
      {"/copy%2dprogress.html", "/copy-progress.html"},
      {"/progress", "/progress.html"},
      {"/docs", "/docs/index.html"},
      {"/missing.html", "/index.html"},
      {"/style.css", "/index.html"},
      {"/%zz", "/index.html"},  // not an escape: kept as written, then missed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto page = serve_page(pages, c.path);
    ASSERT_TRUE(page.has_value()) << page.error().message;
    EXPECT_EQ(page->key, c.key);
    // The type belongs to the page that was found, not to the path asked for: even "/style.css" is
    // answered as HTML, because it ends at the index.
    EXPECT_EQ(page->mime_type, "text/html");
  }
  EXPECT_EQ(serve_page(pages, "/diag.html")->body, "DIAG");
}

TEST(PageLookup, MissesEverythingWithoutAnIndexAndReportsDamage) {
  // With no "/index.html" the last fallback has nothing to offer, and the lookup ends in a
  // not-found error.
  TestPages none(std::map<std::string, std::string>{{"/diag.html", "DIAG"}});
  auto miss = serve_page(none, "/other.html");
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error().code, common::Code::kNotFound);

  TestPages damaged(std::map<std::string, std::string>{});
  auto stream = testing::brotli_encode(std::string(5000, 'x'));
  // Half of a Brotli stream cannot be decoded to its end. add_raw stores these bytes as they are,
  // so the damage comes to light when the page is served.
  stream.resize(stream.size() / 2);
  damaged.add_raw("/index.html", stream);
  auto bad = serve_page(damaged, "/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, common::Code::kDataLoss);  // never served as another page
}

TEST(PageLookup, HtmlPagesAreServedAsValidUtf8) {
  // The two bytes c3 a9 are a valid "é" and stay. The lone ff cannot occur in UTF-8 and becomes
  // U+FFFD, which is ef bf bd in the expected body.
  TestPages pages({{"/index.html", std::string("caf\xc3\xa9 \xff end")}});
  EXPECT_EQ(serve_page(pages, "/")->body, "caf\xc3\xa9 \xef\xbf\xbd end");
}

TEST(PageLookup, OwnPageUrls) {
  EXPECT_EQ(page_url("progress.html"), "tolvo://localhost/progress.html");
  EXPECT_TRUE(is_own_page_url("tolvo://localhost/progress.html"));
  EXPECT_TRUE(is_own_page_url("tolvo://localhost"));
  // The host has to end after "localhost". Here it goes on to ".evil", and in the next line
  // "localhost" is merely the user part in front of the host "evil", so a plain prefix comparison
  // would accept both.
  EXPECT_FALSE(is_own_page_url("tolvo://localhost.evil/x"));
  EXPECT_FALSE(is_own_page_url("tolvo://localhost@evil/x"));
  EXPECT_FALSE(is_own_page_url("http://localhost/progress.html"));
  EXPECT_FALSE(is_own_page_url("about:blank"));
  EXPECT_FALSE(is_own_page_url(""));
}

// ---- Event path ------------------------------------------------------------

WindowSpec window_named(const char* label) {
  WindowSpec spec;
  spec.label = label;
  return spec;
}

// Builds an event whose payload is the number as text, which lets a test recognise each event
// after queueing. Without a target given, the target is the empty text.
QueuedEvent ev(std::string name, int n, std::string target = "") {
  return QueuedEvent{std::move(target), std::move(name), std::to_string(n), {}};
}

TEST(EventQueue, MergesOnlyUndeliveredProgressOfTheSameNameAndTarget) {
  MergingFifo fifo;
  fifo.push(ev("upload:progress", 1));
  fifo.push(ev("copy:progress", 2));
  fifo.push(ev("upload:progress", 3, "upload"));  // another target: kept apart
  fifo.push(ev("upload:progress", 4));            // replaces 1, goes to the end
  fifo.push(ev("upload:done", 5));
  fifo.push(ev("upload:done", 6));  // never merged
  fifo.push(ev("diag:result", 7));
  fifo.push(ev("diag:result", 8));
  // Asks for more than is queued and gets what there is: seven of the eight events, since 1 was
  // replaced by 4. The replacement stands after 3, not in the old place of 1, so order follows the
  // latest push.
  auto out = fifo.take(100);
  std::vector<std::string> seen;
  for (const auto& e : out) seen.push_back(e.payload);
  EXPECT_EQ(seen, (std::vector<std::string>{"2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_TRUE(fifo.empty());
  // Events 5 to 8 cannot be merged and counted here while they were queued; taking them brings the
  // count back to zero.
  EXPECT_EQ(fifo.unmergeable(), 0u);

  // Once taken, an event is gone: a later one of the same name queues anew.
  fifo.push(ev("upload:progress", 9));
  // The name was queued and taken before. Had the queue kept a reference to that old slot, this
  // push would be merged into an event that is no longer there.
  EXPECT_EQ(fifo.take(1).front().payload, "9");
}

TEST(EventQueue, StaysBoundedAndOrderedUnderAFastProducer) {
  // Atomic because the wake callback can run on the producer's thread while this one goes on.
  std::atomic<int> wakes{0};
  EventQueue queue(8, [&](EventQueue::Wake) { wakes.fetch_add(1); });
  // Set before the producer starts. The thread named here is exempt from waiting at the cap, while
  // the producer is held back by it.
  queue.set_consumer_thread(std::this_thread::get_id());
  constexpr int kEvents = 200000;
  std::thread producer([&] {
    for (int i = 1; i <= kEvents; ++i) {
      queue.push(ev("upload:progress", i));
      // Adds 200 done events, each queued right after the progress of the same number. They cannot
      // be merged, so they are what fills the queue up to its cap of 8.
      if (i % 1000 == 0) queue.push(ev("upload:done", i));
    }
  });
  std::vector<QueuedEvent> got;
  std::size_t largest_take = 0;
  int last_progress = 0, last_done = 0;
  bool ordered = true;
  // The done event numbered 200000 is the producer's last push and has the last progress in front
  // of it, so once it is seen, nothing remains to be taken.
  while (last_done < kEvents) {
    auto batch = queue.take_all();
    largest_take = std::max(largest_take, batch.size());
    for (const auto& e : batch) {
      const int n = std::stoi(e.payload);
      if (e.name == "upload:done") {
        // Done events must arrive without a gap, each exactly 1000 after the one before. Progress
        // may skip numbers through merging, so for it the check is merely that numbers rise.
        ordered = ordered && n == last_done + 1000;
        last_done = n;
      } else {
        ordered = ordered && n > last_progress;
        last_progress = n;
      }
    }
    std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(last_progress, kEvents);  // the latest progress always arrives
  // All progress here shares one name and target, so at most one such event can be waiting at a
  // time.
  EXPECT_LE(largest_take, 8u + 1u);   // at most the cap of done events and one progress
  EXPECT_GT(wakes.load(), 0);
}

TEST(EventQueue, WakesOncePerUrgencyUntilTheConsumerTakes) {
  using W = EventQueue::Wake;
  struct Case {
    const char* name;
    std::vector<const char*> pushes;  // "|" stands for a take_all()
    std::vector<W> wakes;
  };
  const Case cases[] = {
      {"progress alone asks once, soon", {"a:progress", "a:progress", "b:progress"}, {W::kSoon}},
      {"a done event asks at once, once", {"a:done", "a:done", "a:progress"}, {W::kNow}},
      {"a done event after progress raises the wake", {"a:progress", "a:progress", "a:done", "a:done"},
       {W::kSoon, W::kNow}},
      {"taking re-arms the wake", {"a:progress", "|", "a:progress", "a:done", "|", "a:done"},
       {W::kSoon, W::kSoon, W::kNow, W::kNow}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain vector is enough here, as pushing, taking and waking all happen on this thread.
    std::vector<W> wakes;
    // The cap of 64 is far above what any case pushes, so the bound plays no part in these
    // results.
    EventQueue queue(64, [&](W how) { wakes.push_back(how); });
    queue.set_consumer_thread(std::this_thread::get_id());
    for (const char* p : c.pushes) {
      if (std::string_view(p) == "|") {
        (void)queue.take_all();
      } else {
        queue.push(ev(p, 0));
      }
    }
    // In the third case the first progress asks for kSoon and the second adds nothing; the first
    // done event raises this to kNow, and the second adds nothing. In the second case the progress
    // after the done events is silent, because kNow is already pending. In the last case each take
    // clears what was asked for, so the next push asks again.
    EXPECT_EQ(wakes, c.wakes);
  }
}

TEST(EventQueue, ConsumerThreadIsNeverBlockedAndCloseReleasesProducers) {
  EventQueue queue(1, [](EventQueue::Wake) {});
  queue.set_consumer_thread(std::this_thread::get_id());
  // If the consumer's own thread had to wait at the cap, it would wait for itself, since nobody
  // else takes events. All five are therefore accepted, although the cap is 1.
  for (int i = 0; i < 5; ++i) queue.push(ev("x:done", i));  // past the cap, own thread
  EXPECT_EQ(queue.take_all().size(), 5u);

  // Fills the queue to its cap, so the push from the other thread has to wait.
  queue.push(ev("x:done", 0));
  std::thread blocked([&] { queue.push(ev("x:done", 1)); });
  // Gives the other thread time to reach its wait, so that close most likely finds it blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  queue.close();
  blocked.join();
  // Closing also discards what was queued: neither the event pushed here nor the one from the
  // released thread can be taken.
  EXPECT_TRUE(queue.take_all().empty());
}

// ---- Page calls and events through the headless backend --------------------

class HeadlessShellTest : public ::testing::Test {
 protected:
  // Builds the shell with three windows that the tests use for their different rights: "upload"
  // may listen to events, "main" may ask for the version, and "other" may do neither but can still
  // call the application's own commands. An ASSERT that fails in here ends this function, not the
  // test that called it.
  void make(CommandHandler handler = {}) {
    auto pages = std::make_shared<TestPages>(std::map<std::string, std::string>{{"/index.html", "x"}});
    HeadlessShell::Options options;
    // Exit codes are collected instead of ending the test process, and sleeping returns at once.
    options.seams.exit = [this](int code) { exits.push_back(code); };
    options.seams.sleep = [](std::chrono::milliseconds) {};
    // Needed for shell->emitted(), which a test below counts.
    options.record_emits = true;
    shell = std::make_unique<HeadlessShell>(testing::test_context(pages), std::move(handler), std::move(options));
    for (const char* label : {"upload", "main", "other"}) {
      WindowSpec spec;
      spec.label = label;
      spec.page = "index.html";
      ASSERT_TRUE(shell->create_window(spec).has_value());
    }
  }
  // Folds the three outcomes of a call into one text for comparison: no answer at all, an answer,
  // or the message of a refusal. Without a URL the call counts as coming from one of the
  // application's pages.
  std::string rejection(std::string_view label, std::string_view cmd, Json args = Json::object(),
                        std::optional<std::string> url = std::nullopt) {
    auto r = shell->invoke(label, cmd, std::move(args), std::move(url));
    if (!r) return "<no answer>";
    if (r->has_value()) return "<answered>";
    return r->error().message;
  }

  std::vector<int> exits;
  std::unique_ptr<HeadlessShell> shell;
};

TEST_F(HeadlessShellTest, RoutesBuiltinsThroughTheTableAndOwnCommandsToTheHandler) {
  std::vector<std::string> handled;
  make([&](const Invocation& call, Shell&) {
    // Recorded before the branches, so commands that throw, stay silent or are not handled are on
    // the list too.
    handled.push_back(call.command + "@" + call.window);
    if (call.command == "ping") return CommandOutcome::replied(Json{{"pong", call.args.value("n", 0)}});
    if (call.command == "bye") return CommandOutcome::no_reply();
    // An exception from the handler does not leave invoke; the page gets a rejection that carries
    // its message.
    if (call.command == "boom") throw std::runtime_error("kaput");
    return CommandOutcome::not_handled();
  });

  // Names with a "|" are checked against the access table. Plain names such as "ping" skip the
  // table and go to the handler, whose not_handled answer turns into "not found".
  EXPECT_EQ(rejection("upload", "window|set_size"), "Command window|set_size not allowed by ACL");
  EXPECT_EQ(rejection("other", "event|listen", {{"event", "e"}, {"handler", 1}}),
            "Command event|listen not allowed by ACL");
  EXPECT_EQ(rejection("upload", "Event|listen"), "Command Event|listen not allowed by ACL");
  EXPECT_EQ(rejection("upload", "menu|new"), "Command menu|new not found");  // allowed, not built here
  EXPECT_EQ(rejection("upload", "nope"), "Command nope not found");
  EXPECT_EQ(rejection("upload", "Ping"), "Command Ping not found");
  EXPECT_EQ(rejection("upload", "boom"), "Command boom failed: kaput");
  EXPECT_EQ(rejection("upload", "bye"), "<no answer>");
  // The handler does know "ping", so the refusal rests on the page's URL alone.
  EXPECT_EQ(rejection("upload", "ping", {{"n", 1}}, "http://127.0.0.1:9/evil.html"),
            "Command ping not allowed: the calling page is not one of the application's pages");

  auto pong = shell->invoke("other", "ping", {{"n", 7}});  // own commands are open to every window
  ASSERT_TRUE(pong && pong->has_value());
  // Two layers have to be unwrapped: the optional says whether an answer came, and the result
  // inside says whether it was a success.
  EXPECT_EQ(**pong, (Json{{"pong", 7}}));
  EXPECT_EQ(shell->invoke("main", "app|version")->value(), "0.3.15");
  EXPECT_EQ(shell->invoke("main", "app|identifier")->value(), "com.tolvo.helper");
  // The foreign call never reached the handler.
  EXPECT_EQ(handled,
            (std::vector<std::string>{"nope@upload", "Ping@upload", "boom@upload", "bye@upload", "ping@other"}));
}

TEST_F(HeadlessShellTest, EventsReachOnlyListeningPagesInOrder) {
  make();
  auto app = shell->handle();
  app->emit("upload:progress", {{"n", 0}});  // before anyone listens: dropped
  // Drained before the page begins to listen, so that the event with n = 0 meets no listener.
  shell->run_pending();
  ASSERT_TRUE(shell->invoke("upload", "event|listen", {{"event", "upload:progress"}, {"handler", 1}})->has_value());
  ASSERT_TRUE(shell->invoke("upload", "event|listen", {{"event", "upload:done"}, {"handler", 2}})->has_value());
  // The window may use this command, so the call passes the access check and is refused for its
  // argument: -1 is a number, but a signed one.
  EXPECT_EQ(rejection("upload", "event|listen", {{"event", "x"}, {"handler", -1}}),
            "invalid args `handler` for command event|listen: expected an unsigned integer");

  app->emit("upload:progress", {{"n", 1}});
  app->emit_to("main", "upload:done", {{"n", 2}});  // main does not listen
  app->emit_to("upload", "upload:done", {{"n", 3}});
  app->emit_to("gone", "upload:done", {{"n", 4}});  // no such window
  app->emit("diag:result", {{"n", 5}});             // nobody listens to it
  shell->run_pending();

  auto upload = shell->window("upload");
  ASSERT_TRUE(upload);
  std::vector<std::string> got;
  for (const auto& [name, payload] : upload->events) got.push_back(name + common::dump_compact(payload));
  // Of the events sent after listening began, n = 1 went to every window and n = 3 to "upload" by
  // name. The others were for another window, or for a name nobody listens to.
  EXPECT_EQ(got, (std::vector<std::string>{"upload:progress{\"n\":1}", "upload:done{\"n\":3}"}));
  EXPECT_TRUE(shell->window("main")->events.empty());
  // The five are n = 0, 1, 2, 3 and 5: an emit is recorded even when no page listens, but n = 4
  // named a window that does not exist.
  EXPECT_EQ(shell->emitted().size(), 5u);  // the emit to a missing window never left the handle

  ASSERT_TRUE(shell->invoke("upload", "event|unlisten", {{"event", "upload:progress"}, {"eventId", 1}})->has_value());
  app->emit("upload:progress", {{"n", 6}});
  shell->run_pending();
  // Still two, as the progress with n = 6 no longer has a listener in this window.
  EXPECT_EQ(shell->window("upload")->events.size(), 2u);
}

TEST_F(HeadlessShellTest, WorkerThreadEventsArriveWithLatestProgressAndEveryDone) {
  make();
  ASSERT_TRUE(shell->invoke("upload", "event|listen", {{"event", "upload:progress"}, {"handler", 1}})->has_value());
  ASSERT_TRUE(shell->invoke("upload", "event|listen", {{"event", "upload:done"}, {"handler", 2}})->has_value());
  auto app = shell->handle();
  // The handle is captured by value, so the worker holds its own share of it.
  std::thread worker([app] {
    for (int i = 1; i <= 50000; ++i) app->emit("upload:progress", {{"n", i}});
    app->emit("upload:done", {{"ok", true}});
  });
  // Turns the loop while the worker emits, so the queue is drained during production and not just
  // afterwards. Looking at the last event is enough, because the done event is the worker's final
  // one.
  ASSERT_TRUE(shell->run_until(
      [&] {
        auto w = shell->window("upload");
        return !w->events.empty() && w->events.back().first == "upload:done";
      },
      test_support::kWaitGuard));
  worker.join();
  const auto events = shell->window("upload")->events;
  ASSERT_GE(events.size(), 2u);
  // The done event is last and the final progress comes right before it. Earlier progress may have
  // been merged away, but 50000 has nothing after it to replace it.
  EXPECT_EQ(events[events.size() - 2].second, (Json{{"n", 50000}}));
  int last = 0;
  // Stops short of the last entry, which is the done event and has no "n".
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const int n = events[i].second.at("n").get<int>();
    EXPECT_GT(n, last);
    last = n;
  }
}

TEST(HeadlessShellEvents, ProgressPayloadsAreMadeOnlyForWhatAPageIsHanded) {
  auto pages = std::make_shared<TestPages>(std::map<std::string, std::string>{{"/index.html", "x"}});
  HeadlessShell shell(testing::test_context(pages), {}, {});
  // "deaf" never registers a listener; it shows that a window without one causes no extra payload.
  for (const char* label : {"upload", "deaf"}) {
    WindowSpec spec;
    spec.label = label;
    spec.page = "index.html";
    ASSERT_TRUE(shell.create_window(spec).has_value());
  }
  ASSERT_TRUE(shell.invoke("upload", "event|listen", {{"event", "upload:progress"}, {"handler", 1}})->has_value());
  ASSERT_TRUE(shell.invoke("upload", "event|listen", {{"event", "upload:done"}, {"handler", 2}})->has_value());
  auto app = shell.handle();
  int made = 0;
  for (int i = 1; i <= 1000; ++i) {
    // The function runs later, when the event is delivered, so i is captured by value; the counter
    // lives outside the loop and can be captured by reference.
    app->emit_progress("upload:progress", [&made, i] {
      ++made;
      return Json{{"n", i}};
    });
  }
  app->emit("upload:done", {{"ok", true}});
  // The loop has not run until now, so all 1000 progress events met in the queue and each replaced
  // the one before. The function of the last one alone is called, giving n = 1000.
  shell.run_pending();
  EXPECT_EQ(made, 1);  // the 999 replaced ones cost no JSON
  std::vector<std::string> got;
  const auto upload = shell.window("upload");
  ASSERT_TRUE(upload);
  for (const auto& [name, payload] : upload->events) got.push_back(name + common::dump_compact(payload));
  EXPECT_EQ(got, (std::vector<std::string>{"upload:progress{\"n\":1000}", "upload:done{\"ok\":true}"}));

  // Sent only to a window that does not listen: never made at all.
  app->emit_progress("copy:progress", [&made] {
    ++made;
    return Json::object();
  });
  // Without this turn of the loop the counter would stay at 1 simply because nothing had been
  // delivered yet.
  shell.run_pending();
  EXPECT_EQ(made, 1);
}

TEST(HeadlessShellEvents, WithoutADisplayJobsAreToldThatNoPageWillListen) {
  auto pages = std::make_shared<TestPages>(std::map<std::string, std::string>{{"/index.html", "x"}});
  for (const bool can_show : {true, false}) {
    SCOPED_TRACE(can_show ? "display" : "no display");
    HeadlessShell::Options options;
    options.can_show = can_show;
    HeadlessShell shell(testing::test_context(pages), {}, std::move(options));
    // The handle passes on can_show, so a job can ask before it relies on a page to listen.
    EXPECT_EQ(shell.handle()->shows_pages(), can_show);
  }
}

TEST_F(HeadlessShellTest, WindowTableAndClosing) {
  make();
  auto app = shell->handle();
  EXPECT_TRUE(app->window_exists("upload"));
  EXPECT_FALSE(app->window_exists("diag"));
  EXPECT_FALSE(shell->create_window(window_named("upload")).has_value());  // labels are unique

  WindowSpec fixed;
  fixed.label = "job";
  fixed.closable = false;
  ASSERT_TRUE(shell->create_window(fixed).has_value());
  // The request is answered as a success although the window stays, so a caller cannot conclude
  // from the result that it has gone.
  ASSERT_TRUE(shell->close_window("job").has_value());
  EXPECT_TRUE(app->window_exists("job"));  // close requests to a job window are ignored

  for (const char* label : {"upload", "main", "other"}) ASSERT_TRUE(shell->close_window(label).has_value());
  EXPECT_FALSE(app->window_exists("upload"));
  EXPECT_EQ(shell->window_labels(), (std::vector<std::string>{"job"}));
  app->exit(3);
  // The code went to the collecting function set up in make, which is why the test is still
  // running at this point.
  EXPECT_EQ(exits, (std::vector<int>{3}));
}

TEST(HeadlessShellLoop, EndsWhenTheLastWindowCloses) {
  auto pages = std::make_shared<TestPages>(std::map<std::string, std::string>{{"/index.html", "x"}});
  HeadlessShell shell(testing::test_context(pages), {}, {});
  ASSERT_TRUE(shell.create_window(window_named("main")).has_value());
  // Posted before run, so the close happens inside the loop, and it is the loop that has to notice
  // that no window is left. Run then returns 0.
  shell.post([&] { (void)shell.close_window("main"); });
  EXPECT_EQ(shell.run(), 0);
}

TEST(ShellHandle, OutlivesItsShell) {
  // Declared outside the block, so the handle is still held after the shell has been destroyed at
  // the block's end.
  std::shared_ptr<AppHandle> app;
  {
    auto pages = std::make_shared<TestPages>(std::map<std::string, std::string>{});
    HeadlessShell::Options options;
    options.record_emits = true;
    HeadlessShell shell(testing::test_context(pages), {}, std::move(options));
    ASSERT_TRUE(shell.create_window(window_named("upload")).has_value());
    app = shell.handle();
  }
  // The window existed while the shell did, so the handle has to notice that the shell is gone
  // before it uses any of the shell's state. Reaching the next line is the whole check.
  app->emit("upload:done", Json::object());  // dropped, not a crash
  SUCCEED();
}

}  // namespace
}  // namespace tolvo::platform::shell
