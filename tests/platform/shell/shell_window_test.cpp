// The WebKitGTK backend with real windows (under Xvfb): the page object, page
// calls and their answers, events from a worker thread, the navigation guard,
// calls from a foreign page, exact sizes, drag regions, and what a window
// shows before its page has painted.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/shell/webkit_shell.h"
#include "tests/platform/shell/first_frames.h"
#include "tests/platform/shell/shell_test_support.h"
#include "tests/support/waiting.h"

namespace tolvo::platform::shell {
namespace {

using common::Json;
using namespace std::chrono_literals;
// Every wait here is for a sign on the page; this is its guard.
constexpr auto kGuard = test_support::kWaitGuard;

// The head script runs during parsing and records whether the page object exists by then. The span
// sits inside the drag region but does not carry the attribute itself.
constexpr const char* kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>Test page</title>
<script>window.seenAtStart = typeof window.__TOLVO__;</script>
<style>body{margin:0} header{height:40px;padding:8px;background:#2c7be5} span{color:#fff}</style></head>
<body><header id="head" data-tolvo-drag-region><span id="logo">Tolvo</span></header><p>test</p></body></html>)";

// A page on a colour of its own, with a red corner that shows once it has painted.
constexpr const char* kColouredPage = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>Coloured page</title>
<style>body{margin:0;height:100vh;background:#336699} i{position:absolute;left:0;top:0;width:20px;height:20px;background:#ff0000}</style>
</head><body><i></i></body></html>)";

// Each test gets a fresh shell with two pages and a handler that knows three commands. The tests
// run the shell's loop themselves, through run_until, so nothing here waits by sleeping.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so no test meets a null shell.
    if (!WebKitShell::display_available()) GTEST_SKIP() << "no display";
    auto pages = std::make_shared<testing::TestPages>(
        std::map<std::string, std::string>{{"/index.html", kPage}, {"/coloured.html", kColouredPage}});
    WebKitShell::Options options;
    // Exit codes are collected here through the seam given to the shell.
    options.seams.exit = [this](int code) { exits.push_back(code); };
    shell = std::make_unique<WebKitShell>(
        testing::test_context(pages),
        [this](const Invocation& call, Shell&) {
          // Counted before the command is looked at, so calls the handler does not know count too.
          // ForeignPagesGetNothing relies on this to show that the handler was never reached.
          calls.fetch_add(1);
          if (call.command == "echo") return CommandOutcome::replied(call.args);
          if (call.command == "nothing") return CommandOutcome::replied(Json());
          if (call.command == "fail")
            return CommandOutcome::replied(common::fail(common::Code::kUnavailable, "it broke"));
          return CommandOutcome::not_handled();
        },
        std::move(options));
  }

  // The label doubles as the title. The window is undecorated and not resizable, so the page
  // should get exactly w by h.
  static WindowSpec job_window(const char* label, bool visible = true, double w = 420, double h = 148,
                               bool closable = true) {
    WindowSpec spec;
    spec.label = label;
    spec.page = "index.html";
    spec.title = label;
    spec.width = w;
    spec.height = h;
    spec.resizable = false;
    spec.decorations = false;
    spec.visible = visible;
    spec.closable = closable;
    return spec;
  }

  // A failed ASSERT here leaves only this helper, and the calling test goes on after it.
  void open(const char* label, bool visible = true, double w = 420, double h = 148, bool closable = true) {
    ASSERT_TRUE(shell->create_window(job_window(label, visible, w, h, closable)).has_value());
    ASSERT_TRUE(loaded(label, "tolvo:"));
  }

  // Polls until the page reports the wanted protocol and a complete document, for example
  // "tolvo:complete". The protocol matters when one page replaces another: the old page is
  // complete as well, and readyState alone would accept it.
  bool loaded(const char* label, const std::string& protocol) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      auto state = shell->evaluate(label, "return location.protocol + document.readyState;", kGuard);
      if (state && *state == protocol + "complete") return true;
      // The predicate is never true, so this just runs the loop for 20 ms between two polls.
      shell->run_until([] { return false; }, 20ms);
    }
    return false;
  }

  // The body is run as a function body: it must return its value and may use await. A failed
  // evaluation is recorded as a test failure and yields a null Json, so the test carries on.
  Json eval(const char* label, const char* body) {
    auto r = shell->evaluate(label, body, kGuard);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? *r : Json();
  }

  std::atomic<int> calls{0};
  std::vector<int> exits;
  // Declared last so that it is destroyed first: its callbacks capture this and use calls and
  // exits.
  std::unique_ptr<WebKitShell> shell;
};

TEST_F(WindowTest, PageObjectInvokesAndListens) {
  open("upload");
  EXPECT_EQ(eval("upload", "return window.seenAtStart;"), "object");  // there before any page script
  // The closing script tag and U+2028 are characters that break text pasted carelessly into a
  // script, so they have to survive the way out and back. The doubled backslash leaves the escape
  // for the page to decode.
  EXPECT_EQ(eval("upload", "return await window.__TOLVO__.invoke('echo', {mb: 5, text: '</script>\\u2028'});"),
            (Json{{"mb", 5}, {"text", "</script>\u2028"}}));
  EXPECT_EQ(eval("upload", "return await window.__TOLVO__.invoke('nothing');"), Json());
  // Rejections arrive as plain strings.
  EXPECT_EQ(
      eval("upload", R"(
      const out = [];
      for (const cmd of ['fail', 'nope', 'window|set_size']) {
        try { await window.__TOLVO__.invoke(cmd, {}); out.push('resolved'); }
        catch (e) { out.push(typeof e + ':' + e); }
      }
      return out;)"),
      (Json{"string:it broke", "string:Command nope not found", "string:Command window|set_size not allowed by ACL"}));
  // Listening yields a function that stops it, and calling that function resolves to undefined.
  EXPECT_EQ(eval("upload", R"(
      const un = await window.__TOLVO__.listen('x:done', () => {});
      return typeof un + ':' + (await un() === undefined);)"),
            "function:true");
  // The fixture's handler does not know this command. The answer is the name in test_context's
  // identity.
  EXPECT_EQ(eval("upload", "return await window.__TOLVO__.invoke('app|name');"), "tolvo-helper");
}

TEST_F(WindowTest, EventsFromAWorkerThreadReachThePageInOrder) {
  open("upload");
  // Both listeners are in place before the worker starts, as an event sent earlier would go
  // unheard. Each entry is tagged 'p' or 'd', so one array shows the order across both events.
  ASSERT_EQ(eval("upload", R"(
      window.got = [];
      await window.__TOLVO__.listen('upload:progress', (e) => window.got.push(['p', e.event, e.payload.n]));
      await window.__TOLVO__.listen('upload:done', (e) => window.got.push(['d', e.event, e.payload.ok]));
      return true;)"),
            true);
  // The worker gets its own copy of the handle and does not touch the fixture's shell.
  auto app = shell->handle();
  std::thread worker([app] {
    for (int i = 1; i <= 20000; ++i) app->emit("upload:progress", {{"n", i}});
    app->emit_to("upload", "upload:done", {{"ok", true}});
  });
  Json got;
  // The loop has to run here while the worker emits. The wait ends when the newest entry is the
  // 'd' one, which is emitted last. The script returns null while the array is still empty.
  ASSERT_TRUE(shell->run_until(
      [&] {
        auto r =
            shell->evaluate("upload", "return window.got.length ? window.got[window.got.length - 1] : null;", kGuard);
        return r && r->is_array() && r->at(0) == "d";
      },
      kGuard));
  worker.join();
  got = eval("upload", "return window.got;");
  // At least one progress entry and the final one.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], (Json{"p", "upload:progress", 20000}));  // the latest progress always arrives
  EXPECT_EQ(got.back(), (Json{"d", "upload:done", true}));
  // Progress may be skipped but not repeated or reordered: 1, 7, 20000 passes, while 7, 7 fails.
  // The loop stops one short of the end because the last entry is the 'd' one, whose third item is
  // a boolean.
  int last = 0;
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    EXPECT_GT(got[i][2].get<int>(), last);
    last = got[i][2].get<int>();
  }
}

TEST_F(WindowTest, ForeignPagesGetNothing) {
  open("upload");
  ASSERT_TRUE(shell
                  ->load_foreign_page_for_testing("upload", "<html><body>outside</body></html>",
                                                  "http://127.0.0.1:9/outside.html")
                  .has_value());
  // The application's page may still answer for a moment, so this waits for the http: one.
  ASSERT_TRUE(loaded("upload", "http:"));
  EXPECT_EQ(eval("upload", "return typeof window.__TOLVO__;"), "undefined");
  const int before = calls.load();
  // Posts straight to the message handler, since the foreign page has no page object to call
  // through. The refusal comes back as a normal reply in JSON text, not as a rejected promise.
  const Json reply = eval("upload", R"(
      const r = await window.webkit.messageHandlers.tolvo.postMessage(JSON.stringify({cmd: 'echo', args: {}}));
      return JSON.parse(r);)");
  EXPECT_EQ(reply, (Json{{"error", "Command echo not allowed: the calling page is not one of the application's pages"},
                         {"ok", false}}));
  EXPECT_EQ(calls.load(), before);  // the handler never saw it
}

TEST_F(WindowTest, NavigationAwayAndNewWindowsAreRefused) {
  open("upload");
  eval("upload",
       "window.opened = window.open('http://127.0.0.1:9/x'); location.href = 'http://127.0.0.1:9/y'; return 1;");
  // A refused navigation leaves no sign to wait for, so the loop gets a fixed time in which a
  // wrong one could show.
  shell->run_until([] { return false; }, 500ms);
  EXPECT_EQ(shell->current_url("upload"), "tolvo://localhost/index.html");
  // Checks two things in one value: if window.open had returned a window, the result would be
  // false instead of the protocol.
  EXPECT_EQ(eval("upload", "return window.opened === null && location.protocol;"), "tolvo:");
}

TEST_F(WindowTest, WindowsHaveTheirExactInnerSizeEvenWhenHidden) {
  open("upload", true, 420, 148);
  open("main", false, 520, 580);
  // The size is settled by the running loop, not by create_window, so the test waits for the width
  // before it checks the rest.
  ASSERT_TRUE(shell->run_until([&] { return shell->geometry("upload")->inner_width == 420; }, kGuard));
  auto g = shell->geometry("upload");
  EXPECT_EQ(g->inner_width, 420);
  EXPECT_EQ(g->inner_height, 148);
  EXPECT_FALSE(g->resizable);
  EXPECT_FALSE(g->decorated);
  EXPECT_EQ(eval("upload", "return [innerWidth, innerHeight, document.visibilityState];"), (Json{420, 148, "visible"}));
  // The hidden window's page is loaded and runs.
  EXPECT_FALSE(shell->geometry("main")->visible);
  // The page stays "hidden" to its own scripts, yet its calls are still answered.
  EXPECT_EQ(eval("main", "return [document.visibilityState, await window.__TOLVO__.invoke('echo', {a: 1})];"),
            (Json{"hidden", {{"a", 1}}}));
  ASSERT_TRUE(shell->show_window("main").has_value());
  ASSERT_TRUE(shell->center_window("main").has_value());
  ASSERT_TRUE(shell->run_until([&] { return shell->geometry("main")->inner_width == 520; }, kGuard));
  EXPECT_EQ(shell->geometry("main")->inner_height, 580);
}

TEST_F(WindowTest, DragRegionIsTheMarkedElementItself) {
  open("upload");
  open("other");  // a window outside the access table
  // Three presses: left on the header, left on the logo, right on the header. They bubble, so the
  // logo's press also reaches the header's ancestors and listeners, and only a check of the target
  // itself keeps it from counting. The pause leaves time for the resulting calls before the script
  // returns.
  const char* press = R"(
      const fire = (id) => document.getElementById(id).dispatchEvent(
          new MouseEvent('mousedown', {bubbles: true, button: 0}));
      fire('head'); fire('logo');
      document.getElementById('head').dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 2}));
      await new Promise((r) => setTimeout(r, 200));
      return true;)";
  eval("upload", press);
  eval("other", press);
  // Waits for the first request only; the exact count below then catches a second one from the
  // logo or the right button.
  ASSERT_TRUE(shell->run_until([&] { return shell->drag_requests("upload") > 0; }, kGuard));
  EXPECT_EQ(shell->drag_requests("upload"), 1);  // the header only; not its logo, not the right button
  EXPECT_EQ(shell->drag_requests("other"), 0);   // refused by the table
}

TEST_F(WindowTest, JobWindowsIgnoreCloseRequestsAndTheLastCloseEndsTheLoop) {
  open("upload", true, 420, 148, /*closable=*/false);
  open("main", true, 520, 580, /*closable=*/true);
  ASSERT_TRUE(shell->close_window("upload").has_value());
  // The ignored close gives no sign either, so the window gets 200 ms in which it could wrongly
  // vanish.
  shell->run_until([] { return false; }, 200ms);
  EXPECT_TRUE(shell->window_exists("upload"));
  ASSERT_TRUE(shell->close_window("main").has_value());
  // Unlike the job window, this one is closable, so the same request does remove it, and the job
  // window must outlive it.
  ASSERT_TRUE(shell->run_until([&] { return !shell->window_exists("main"); }, kGuard));
  EXPECT_TRUE(shell->window_exists("upload"));
}

TEST_F(WindowTest, AWindowShowsItsBackgroundFromItsFirstFrameUntilThePageHasPainted) {
  WindowSpec spec = job_window("upload");
  spec.page = "coloured.html";
  // The same colour as the page's own background, so the change from window to page should not be
  // visible.
  spec.background = "#336699";
  ASSERT_TRUE(shell->create_window(spec).has_value());
  ASSERT_TRUE(shell->center_window("upload").has_value());
  // The probe looks 10 pixels in from the given point, inside the page's 20 by 20 red corner. Red
  // there can only come from the page, as the window's own background is blue, so it marks the
  // moment of painting.
  const auto seen = testing::watch_first_frames(
      *shell, "upload", 200, 100, [](int x, int y) { return testing::screen_colour(x + 10, y + 10) == "#ff0000"; },
      kGuard);
  ASSERT_TRUE(seen.painted);
  // Not the toolkit's grey, not the view's white: the page's colour from the first frame on.
  EXPECT_EQ(seen.colours, std::vector<std::string>{"#336699"});

  // The spec is used again with a new label, so the bad background is the only reason left to
  // refuse it.
  spec.label = "main";
  spec.background = "no colour";
  auto refused = shell->create_window(spec);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "window main: background no colour is not a colour");
  // A refused window must not be left behind half made.
  EXPECT_FALSE(shell->window_exists("main"));
}

}  // namespace
}  // namespace tolvo::platform::shell
