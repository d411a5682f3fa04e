#include "common/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/atomic_file.h"
#include "tests/common/loopback_http_server.h"
#include "tests/support/result_matchers.h"
#include "tests/support/waiting.h"

namespace tolvo::common {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using testing::LoopbackHttpServer;
using testing::ServerConnection;
using testing::ServerRequest;
using test_support::ErrorIs;

// Gathers an answer and counts the calls that brought it. The on_chunk hook lets a test act in the
// middle of a body, either by failing the request or by starting a cancel.
struct Collector : HttpResponseHandler {
  Status on_head(const HttpResponseHead& h) override {
    head = h;
    ++heads;
    return {};
  }
  Status on_body(std::span<const char> chunk) override {
    body.append(chunk.data(), chunk.size());
    ++chunks;
    largest = std::max(largest, chunk.size());
    // The hook runs after the append, so it sees a body that already holds this chunk. Its status
    // goes back to the client, and an error there aborts the request.
    if (on_chunk) return on_chunk();
    return {};
  }
  HttpResponseHead head;
  int heads = 0;
  int chunks = 0;
  std::size_t largest = 0;
  std::string body;
  std::function<Status()> on_chunk;
};

// The time-out covers a whole request. By default it is the tests' general wait guard, so a
// request that hangs ends in an error rather than blocking the run.
HttpClient make_client(std::chrono::milliseconds timeout = test_support::kWaitGuard) {
  auto c = HttpClient::create({.total_timeout = timeout});
  EXPECT_TRUE(c.has_value()) << c.error().message;
  return std::move(*c);
}

// The i / 251 term shifts the sequence now and then, so it does not simply repeat every 26 bytes
// and lost or swapped blocks show up. Index 0 gives 'a', index 1 gives 'h', and index 251 gives
// (1757 + 1) % 26 = 16, 'q', where the plain step would give 'p'.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A body source over a string that records the size of every read asked of it.
struct StringSource {
  std::string data;
  std::size_t pos = 0;
  std::size_t largest_ask = 0;
  // The reader keeps a pointer to this object, so the source must stay in place and outlive the
  // send. Once the data is used up it returns 0, which is how a source says it has ended.
  BodyReader reader() {
    return [this](std::span<char> buf) -> Result<std::size_t> {
      // Noted before the size is cut to what is left, so it shows what the client asked for and
      // not what it got.
      largest_ask = std::max(largest_ask, buf.size());
      const std::size_t n = std::min(buf.size(), data.size() - pos);
      std::copy_n(data.data() + pos, n, buf.data());
      pos += n;
      return n;
    };
  }
};

// Each extra header must bring its own CRLF, because the CRLF written after them is the blank line
// that ends the head. With no extra headers that blank line follows Content-Length directly.
void answer(ServerConnection& c, std::string_view status, std::string_view body,
            std::string_view extra_headers = "") {
  c.send_all(std::string("HTTP/1.1 ") + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n" + std::string(extra_headers) + "\r\n" + std::string(body));
}

TEST(HttpClientTest, StreamsRequestBodyWithOneLengthAndNoExpect) {
  LoopbackHttpServer server([](ServerRequest& req, ServerConnection& c) {
    // The body has to be stored before answering: the first send copies the request into the log,
    // and a later change would not be seen there.
    req.body = c.read_body(req);
    answer(c, "200 OK", "");
  });
  auto client = make_client();
  struct Case {
    std::size_t size;
    // Null means the caller gives no length of its own; otherwise a wrong 999999 is sent under
    // this name.
    const char* caller_length_name;
  };
  // The caller's own length (any letter case, even a wrong value) must never
  // reach the wire beside ours; a large body must not wait for 100-continue.
  const Case cases[] = {{0, "Content-Length"}, {10000, "content-LENGTH"}, {3 << 20, nullptr}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.size);
    StringSource src{pattern_bytes(tc.size)};
    HttpRequest req{.method = "PUT", .url = server.url("/obj"), .headers = {{"x-amz-meta-a", "1"}}};
    if (tc.caller_length_name != nullptr) req.headers.emplace_back(tc.caller_length_name, "999999");
    req.body_length = tc.size;
    req.body = src.reader();
    Collector sink;
    auto head = client.send(req, sink);
    ASSERT_TRUE(head.has_value()) << head.error().message;
    EXPECT_EQ(head->status, 200);
    const ServerRequest seen = server.requests().back();
    EXPECT_EQ(seen.method, "PUT");
    // Comparing the whole list proves there is exactly one length. A caller's 999999 that slipped
    // through would appear as a second element or in place of the right one.
    EXPECT_EQ(seen.values("content-length"), std::vector<std::string>{std::to_string(tc.size)});
    EXPECT_TRUE(seen.values("expect").empty());
    EXPECT_TRUE(seen.values("transfer-encoding").empty());
    EXPECT_EQ(seen.values("x-amz-meta-a"), std::vector<std::string>{"1"});
    // Compared as a boolean so that a mismatch prints a size and not megabytes of text.
    EXPECT_TRUE(seen.body == src.data) << "body of " << seen.body.size() << " bytes differs";
    EXPECT_LE(src.largest_ask, kBodyChunkBytes);
  }
}

TEST(HttpClientTest, SendsHeadersAsGivenAndPathUnnormalised) {
  LoopbackHttpServer server([](ServerRequest&, ServerConnection& c) { answer(c, "204 No Content", ""); });
  auto client = make_client();
  // The dot segment, the escaped plus, the bare plus and the escaped space must all arrive byte
  // for byte. Resolving "a/.." or decoding and encoding again would name a different object.
  HttpRequest req{.method = "DELETE",
                  .url = server.url("/bucket/a/../b%2Bc+d%20e"),
                  .headers = {{"X-Empty", ""}, {"x-dup", "1"}, {"X-Dup", "2"}}};
  Collector sink;
  auto head = client.send(req, sink);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status, 204);
  const ServerRequest seen = server.requests().back();
  EXPECT_EQ(seen.method, "DELETE");
  EXPECT_EQ(seen.target, "/bucket/a/../b%2Bc+d%20e");
  EXPECT_EQ(seen.values("x-empty"), std::vector<std::string>{""});
  // The lookup ignores letter case, so both spellings are found, in the order sent. The extra
  // parentheses keep the comma in the braces from splitting the macro's arguments.
  EXPECT_EQ(seen.values("x-dup"), (std::vector<std::string>{"1", "2"}));
}

TEST(HttpClientTest, RefusesUnsafeHeadersBeforeConnecting) {
  LoopbackHttpServer server([](ServerRequest&, ServerConnection& c) { answer(c, "200 OK", ""); });
  auto client = make_client();
  // Values holding CR, LF or NUL come first, then names with a space, a colon, no characters or
  // bytes outside ASCII. The NUL case passes its length of 3, since a plain literal would end at
  // the NUL and look valid.
  const std::pair<std::string, std::string> bad[] = {
      {"x-amz-meta-a", "v\r\nInjected: yes"}, {"x-amz-meta-a", "v\nx"}, {"x-amz-meta-a", std::string("v\0x", 3)},
      {"bad name", "v"},  {"bad:name", "v"},  {"", "v"},
      {"na\xc3\xafve", "v"},
  };
  for (const auto& [name, value] : bad) {
    SCOPED_TRACE(name);
    // The bad header follows a good one, so a check of the first header alone would not pass.
    HttpRequest req{.method = "GET", .url = server.url("/"), .headers = {{"ok", "1"}, {name, value}}};
    Collector sink;
    auto head = client.send(req, sink);
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().code, Code::kInvalidArgument);
    // The message must not repeat the refused value.
    EXPECT_EQ(head.error().message.find("Injected"), std::string::npos);
  }
  // The server counts connections as it accepts them, so zero shows that the refusal came before
  // connecting and not merely before sending.
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClientTest, StreamsResponsesWithAndWithoutLength) {
  const std::string big = pattern_bytes(300000);
  LoopbackHttpServer server([&](ServerRequest& req, ServerConnection& c) {
    if (req.target == "/chunked") {
      // The frames carry 5 and 6 bytes, which must reach the handler as the 11 bytes of "hello
      // world" without the framing. No length is declared, so content_length has to stay empty
      // rather than become 0.
      c.send_all("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nx-amz-request-id: R1\r\n\r\n");
      c.send_all("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    } else {
      answer(c, "200 OK", big, "Content-Type: application/octet-stream\r\n");
    }
  });
  auto client = make_client();
  Collector chunked;
  auto h1 = client.send({.method = "GET", .url = server.url("/chunked")}, chunked);
  ASSERT_TRUE(h1.has_value()) << h1.error().message;
  EXPECT_EQ(chunked.body, "hello world");
  EXPECT_FALSE(h1->content_length.has_value());
  EXPECT_EQ(h1->header("X-AMZ-REQUEST-ID").value_or(""), "R1");

  Collector sized;
  auto h2 = client.send({.method = "GET", .url = server.url("/sized")}, sized);
  ASSERT_TRUE(h2.has_value()) << h2.error().message;
  EXPECT_EQ(h2->content_length, big.size());
  EXPECT_EQ(sized.body, big);
  EXPECT_EQ(sized.heads, 1);
  // More than one call shows that the body is handed over as it arrives and is not held back until
  // complete.
  EXPECT_GT(sized.chunks, 1);
  // One connection served both requests.
  EXPECT_EQ(server.connections(), 1);

  // Pieces are gathered up to the receive buffer's size and never beyond it,
  // with the body whole and in order.
  auto small = HttpClient::create({.receive_buffer_bytes = 40000});
  ASSERT_TRUE(small.has_value());
  Collector gathered;
  ASSERT_TRUE(small->send({.method = "GET", .url = server.url("/sized")}, gathered).has_value());
  EXPECT_EQ(gathered.body, big);
  // With a cap of 40000, the 300000 bytes take at least eight chunks.
  EXPECT_LE(gathered.largest, 40000u);
  EXPECT_GT(gathered.largest, 16384u);
}

TEST(HttpClientTest, HandsRedirectsBackAndRefusesOtherProtocols) {
  LoopbackHttpServer server([](ServerRequest&, ServerConnection& c) {
    answer(c, "302 Found", "", "Location: /elsewhere\r\n");
  });
  auto client = make_client();
  Collector sink;
  auto head = client.send({.method = "GET", .url = server.url("/start")}, sink);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  // A redirect counts as a successful send whose head the caller must judge. The single logged
  // request shows that /elsewhere was not fetched.
  EXPECT_EQ(head->status, 302);
  EXPECT_EQ(server.requests().size(), 1u);

  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    SCOPED_TRACE(url);
    Collector s;
    auto r = client.send({.method = "GET", .url = url}, s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, Code::kInvalidArgument) << r.error().message;
    // The handler is not called at all for a refused scheme.
    EXPECT_EQ(s.heads, 0);
  }
}

// Each case fails at a different stage, and the detail record must tell them apart: a body cut
// short, a reset, a silent peer and a refused connection.
TEST(HttpClientTest, ReportsTransportFailures) {
  LoopbackHttpServer server([](ServerRequest& req, ServerConnection& c) {
    if (req.target == "/short") {
      c.send_all("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly-this");
      c.close_after();
    } else if (req.target == "/reset") {
      c.send_all("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
      // A reset can throw away data the client has not read yet. The pause lets the head arrive
      // first, as this case expects head_received to be true.
      std::this_thread::sleep_for(50ms);
      c.reset();
    } else if (req.target == "/stall") {
      c.send_all("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome");
      c.stall(120s);  // ends when the client goes
      c.close_after();
    }
  });
  struct Case {
    std::string url;
    Code code;
    bool head_received;
    bool timed_out;
    bool connecting;
  };
  const Case cases[] = {
      {server.url("/short"), Code::kUnavailable, true, false, false},
      {server.url("/reset"), Code::kUnavailable, true, false, false},
      {server.url("/stall"), Code::kDeadlineExceeded, true, true, false},
      {"http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port()) + "/", Code::kUnavailable, false,
       false, true},
  };
  // Only the stalled answer meets the short time-out; the others end of
  // themselves, however slowly a busy machine gets there.
  auto patient = make_client();
  auto brief = make_client(1s);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    Collector sink;
    HttpSendDetail detail;
    auto& client = tc.timed_out ? brief : patient;
    // The detail is filled in although the call fails, which is when a caller needs it to choose
    // what to do next.
    auto r = client.send({.method = "GET", .url = tc.url}, sink, nullptr, &detail);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, tc.code) << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(detail.head_received, tc.head_received);
    EXPECT_EQ(detail.timed_out, tc.timed_out);
    EXPECT_EQ(detail.connecting, tc.connecting);
  }
}

TEST(HttpClientTest, ReaderAndHandlerErrorsAbortTheRequest) {
  LoopbackHttpServer server([](ServerRequest& req, ServerConnection& c) {
    req.body = c.read_body(req);
    answer(c, "200 OK", pattern_bytes(200000));
  });
  auto client = make_client();
  {
    // A source that fails after some chunks: its own error comes back.
    int calls = 0;
    HttpRequest req{.method = "PUT", .url = server.url("/a"), .body_length = 100000};
    req.body = [&](std::span<char> buf) -> Result<std::size_t> {
      // Three reads fill their buffers and the fourth fails, so the test depends on the client
      // asking at least four times for these 100000 bytes.
      if (++calls > 3) return fail(Code::kDataLoss, "disk went away");
      std::fill(buf.begin(), buf.end(), 'x');
      return buf.size();
    };
    Collector sink;
    auto r = client.send(req, sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "disk went away");
  }
  {
    // A source shorter than the declared length is a failure, not a short object.
    StringSource src{"0123456789"};
    // Ten bytes are available for a declared twenty, so the reader returns 0 with ten still owed.
    HttpRequest req{.method = "PUT", .url = server.url("/b"), .body_length = 20, .body = src.reader()};
    Collector sink;
    auto r = client.send(req, sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, Code::kDataLoss);
  }
  {
    Collector sink;
    sink.on_chunk = [&]() -> Status {
      // Trips on the first chunk that takes the total past 50000, well short of the 200000 the
      // server sends. The size check at the end then shows that delivery stopped early.
      if (sink.body.size() > 50000) return fail(Code::kInternal, "write destination failed");
      return {};
    };
    auto r = client.send({.method = "GET", .url = server.url("/c")}, sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "write destination failed");
    EXPECT_LT(sink.body.size(), 200000u);
  }
}

TEST(HttpClientTest, CancellationAbandonsTheRequestWhereItStands) {
  LoopbackHttpServer server([](ServerRequest& req, ServerConnection& c) {
    if (req.method == "PUT") {
      // Never answers: takes the body slowly until the client goes away.
      c.stall(120s);
      c.close_after();
      return;
    }
    c.send_all("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst-bytes");
    c.stall(120s);  // ends when the client goes
    c.close_after();
  });
  auto client = make_client();

  // Mid-body: the first chunk arrives, then the peer stalls; a cancel from
  // another thread ends the request instead of the time-out.
  CancelToken token;
  Collector sink;
  std::thread canceller;
  sink.on_chunk = [&]() -> Status {
    // Only the first chunk may start the thread, because assigning to a std::thread that is still
    // joinable ends the program.
    if (!canceller.joinable()) canceller = std::thread([&] {
      // Gives the client time to go back to waiting for data, so that the cancel has to interrupt
      // a wait.
      std::this_thread::sleep_for(100ms);
      token.cancel();
    });
    return {};
  };
  auto r = client.send({.method = "GET", .url = server.url("/slow")}, sink, &token);
  // Joined before the first ASSERT, which returns from the test on failure; destroying a joinable
  // thread would end the program.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::kCancelled);
  EXPECT_EQ(sink.body, "first-bytes");

  // During an upload whose body the peer does not drain.
  CancelToken up_token;
  // Atomic because the thread that cancels polls it while the upload is adding to it.
  std::atomic<std::size_t> handed{0};
  // 1 << 34 is 16 GiB, far more than socket buffers can take in, so the upload cannot finish
  // before the cancel. The bytes are made on demand and not held in memory. The ull suffix
  // matters, as the shift would overflow an int.
  HttpRequest put{.method = "PUT", .url = server.url("/up"), .body_length = 1ull << 34};
  put.body = [&](std::span<char> buf) -> Result<std::size_t> {
    handed += buf.size();
    std::fill(buf.begin(), buf.end(), 'u');
    return buf.size();
  };
  std::thread later([&] {
    // Once the body is being sent (or after the guard, so the test ends).
    (void)test_support::wait_until([&] { return handed.load() > 0; });
    up_token.cancel();
  });
  Collector put_sink;
  auto pr = client.send(put, put_sink, &up_token);
  later.join();
  ASSERT_FALSE(pr.has_value());
  EXPECT_EQ(pr.error().code, Code::kCancelled);
  EXPECT_GT(handed.load(), 0u);

  // Already cancelled: nothing is sent.
  const int before = server.connections();
  Collector none;
  // Reuses the token from the first part, which is still cancelled.
  auto nr = client.send({.method = "GET", .url = server.url("/never")}, none, &token);
  ASSERT_FALSE(nr.has_value());
  EXPECT_EQ(nr.error().code, Code::kCancelled);
  EXPECT_EQ(server.connections(), before);
}

TEST(HttpClientTest, ErrorAnswerBeforeTheBodyIsReadIsAnAnswer) {
  // Storage may refuse a large PUT at once without draining its body.
  LoopbackHttpServer server([](ServerRequest&, ServerConnection& c) {
    answer(c, "403 Forbidden", "<Error><Code>AccessDenied</Code></Error>", "Content-Type: application/xml\r\n");
    c.close_after();
  });
  auto client = make_client();
  // The source holds 8 MiB, and the script answers without calling read_body. The client must
  // therefore notice an answer while it still has body to send, and return the 403 instead of a
  // failed upload.
  StringSource src{pattern_bytes(8 << 20)};
  HttpRequest req{.method = "PUT", .url = server.url("/big"), .body_length = src.data.size(), .body = src.reader()};
  Collector sink;
  auto r = client.send(req, sink);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(sink.body, "<Error><Code>AccessDenied</Code></Error>");
}

TEST(HttpClientTest, NeverSendsARequestTwice) {
  // The peer keeps the first connection open, then drops it on the next
  // request without a byte of answer: libcurl would quietly send that request
  // again on a fresh connection.
  LoopbackHttpServer server([](ServerRequest& req, ServerConnection& c) {
    if (req.target == "/drop") {
      // Nothing is sent here, so the server logs the request once the script returns and before it
      // closes the socket. The count is thus settled by the time the client sees the connection
      // end.
      c.close_after();
      return;
    }
    answer(c, "200 OK", "ok");
  });
  auto client = make_client();
  Collector first;
  ASSERT_TRUE(client.send({.method = "GET", .url = server.url("/first")}, first).has_value());
  for (const char* method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    Collector ok;
    // Leaves a live connection in the pool, so that the next request goes out on a reused one. On
    // a fresh connection the silent resend would not come into play.
    ASSERT_TRUE(client.send({.method = "GET", .url = server.url("/warm")}, ok).has_value());
    const std::size_t before = server.requests().size();
    Collector dropped;
    HttpSendDetail detail;
    auto r = client.send({.method = method, .url = server.url("/drop")}, dropped, nullptr, &detail);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, Code::kUnavailable) << r.error().message;
    EXPECT_FALSE(detail.head_received);
    // Exactly one more request than before: a resend would make it two.
    EXPECT_EQ(server.requests().size(), before + 1);
  }
}

// The trickle takes 14 pauses of 200 ms, about 2.8 s in all, against a limit of 1500 ms. It passes
// only if the clock starts afresh with arriving data; the second server then goes silent after 4
// of 100 bytes and must hit the limit.
TEST(HttpClientTest, ReadTimeOutIsAWaitForTheNextByteNotAWholeTransfer) {
  LoopbackHttpServer server([](ServerRequest& req, ServerConnection& c) {
    c.send_all("HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n");
    for (char byte : std::string("steady-trickle")) {
      // A slow trickle longer in all than the time-out, but never idle as
      // long: each pause far below it, so a busy machine cannot stretch one
      // past it.
      std::this_thread::sleep_for(req.target == "/trickle" ? 200ms : 0ms);
      c.send_all(std::string(1, byte));
    }
  });
  auto client = HttpClient::create({.read_timeout = 1500ms, .write_timeout = 1500ms});
  ASSERT_TRUE(client.has_value()) << client.error().message;
  Collector trickle;
  auto slow = client->send({.method = "GET", .url = server.url("/trickle")}, trickle);
  ASSERT_TRUE(slow.has_value()) << slow.error().message;
  EXPECT_EQ(trickle.body, "steady-trickle");

  LoopbackHttpServer stalling([](ServerRequest&, ServerConnection& c) {
    c.send_all("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
    c.stall(120s);  // ends when the client goes
    c.close_after();
  });
  Collector stalled;
  HttpSendDetail detail;
  auto r = client->send({.method = "GET", .url = stalling.url("/x")}, stalled, nullptr, &detail);
  ASSERT_FALSE(r.has_value());
  // Compares code and text together, so the wording of this message is part of what callers may
  // rely on.
  EXPECT_EQ(r.error(), (Error{Code::kDeadlineExceeded, "read timed out after 1500 ms without data"}));
  EXPECT_EQ(detail.cause, "read timed out after 1500 ms without data");
  EXPECT_TRUE(detail.timed_out);
  EXPECT_TRUE(detail.head_received);
}

TEST(HttpClientTest, BodiesFromBytesAndBoundedTextOrSinkAnswers) {
  LoopbackHttpServer server([](ServerRequest& req, ServerConnection& c) {
    req.body = c.read_body(req);
    if (req.target == "/big") {
      answer(c, "200 OK", std::string(1000, 'b'));
    } else if (req.target == "/missing") {
      answer(c, "404 Not Found", "<Error>NoSuchKey</Error>");
    } else {
      answer(c, "200 OK", "echo:" + req.body);
    }
  });
  auto client = make_client();

  // A POST with bytes: its length, no form content type of libcurl's making.
  const std::string xml = "<CompleteMultipartUpload/>";
  HttpRequest post{.method = "POST", .url = server.url("/complete"), .headers = {{"content-type", "application/xml"}}};
  set_body_bytes(post, xml);
  // The echoed answer is 5 + 26 = 31 bytes, inside the bound of 64.
  ResponseBody echo(64);
  auto h = client.send(post, echo);
  ASSERT_TRUE(h.has_value()) << h.error().message;
  EXPECT_EQ(echo.text(), "echo:" + xml);
  const ServerRequest seen = server.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.values("content-length"), std::vector<std::string>{std::to_string(xml.size())});
  EXPECT_EQ(seen.values("content-type"), std::vector<std::string>{"application/xml"});

  // Text beyond its bound fails the request; a sink takes successes only.
  ResponseBody bounded(999);
  EXPECT_THAT(client.send({.method = "GET", .url = server.url("/big")}, bounded),
              ErrorIs(Code::kDataLoss, "response body exceeds 999 bytes"));

  std::string sunk;
  auto sink = [&](std::span<const char> chunk) -> Status {
    sunk.append(chunk.data(), chunk.size());
    return {};
  };
  // The bound of 10 does not apply to what goes to the sink, so all 1000 bytes pass and text()
  // stays empty.
  ResponseBody streamed(10, sink);
  ASSERT_TRUE(client.send({.method = "GET", .url = server.url("/big")}, streamed).has_value());
  EXPECT_EQ(sunk, std::string(1000, 'b'));
  EXPECT_TRUE(streamed.text().empty());
  // For a 404 the body is kept as text, under the bound, and the sink is left alone. An error
  // document therefore cannot end up in the caller's output, which still holds the 1000 bytes from
  // before.
  ResponseBody refused(100, sink);
  auto missing = client.send({.method = "GET", .url = server.url("/missing")}, refused);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(refused.text(), "<Error>NoSuchKey</Error>");
  EXPECT_EQ(sunk.size(), 1000u);

  // HEAD reads a head and no body, whatever the length says.
  Collector head_only;
  // The script writes its 1000-byte body for HEAD too, so the client has to ignore it by method.
  auto head = client.send({.method = "HEAD", .url = server.url("/big")}, head_only);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head_only.heads, 1);
  EXPECT_TRUE(head_only.body.empty());
}

TEST(HttpClientTest, OptionsShapeEveryRequest) {
  LoopbackHttpServer server([](ServerRequest&, ServerConnection& c) { answer(c, "200 OK", ""); });
  auto plain = make_client();
  Collector a;
  ASSERT_TRUE(plain.send({.method = "GET", .url = server.url("/a")}, a).has_value());
  EXPECT_TRUE(server.requests().back().values("user-agent").empty());

  // The test server speaks plain http, so https_only must refuse its URL. The log still holds only
  // the request sent by the other client.
  auto named = HttpClient::create({.https_only = true, .user_agent = "tolvo-test/1"});
  ASSERT_TRUE(named.has_value());
  Collector b;
  auto refused = named->send({.method = "GET", .url = server.url("/b")}, b);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, Code::kInvalidArgument) << refused.error().message;
  EXPECT_EQ(server.requests().size(), 1u);
}

// Six threads send five requests each, 30 in all, with odd threads using one server and even
// threads the other. Fewer than 30 connections in total proves reuse.
TEST(HttpClientTest, ThreadsShareOneClientAndItsPool) {
  LoopbackHttpServer one([](ServerRequest&, ServerConnection& c) {
    // The delay makes requests from different threads overlap, so several connections to this host
    // are open at once.
    std::this_thread::sleep_for(50ms);
    answer(c, "200 OK", "1");
  });
  LoopbackHttpServer two([](ServerRequest&, ServerConnection& c) { answer(c, "200 OK", "2"); });
  auto client = HttpClient::create({.max_idle_total = 4, .max_idle_per_host = 2});
  ASSERT_TRUE(client.has_value());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        Collector c;
        auto r = client->send({.method = "GET", .url = (t % 2 ? one : two).url("/x")}, c);
        // The two servers answer with different bodies, so an answer delivered to the wrong thread
        // counts as a failure as well.
        if (!r || c.body != (t % 2 ? "1" : "2")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // At most two idle connections per host, and the pool was used: fewer
  // connections than requests.
  EXPECT_LE(client->idle_count(), 4u);
  EXPECT_GE(client->idle_count(), 2u);
  EXPECT_LT(one.connections() + two.connections(), 30);
}

TEST(HttpClientTest, ExtraCaFileMustHoldACertificate) {
  std::string templ = ::testing::TempDir() + "/http-client-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and the directory name may
  // be copied only afterwards.
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  const std::string dir = templ;
  const std::string empty = dir + "/no-cert.pem";
  ASSERT_TRUE(write_file_atomic(empty, "not a certificate\n").has_value());
  // A file that can be read but holds no certificate must fail under the same message prefix as a
  // file that does not exist.
  for (const std::string& path : {empty, dir + "/missing.pem"}) {
    SCOPED_TRACE(path);
    auto c = HttpClient::create({.extra_ca_file = path});
    ASSERT_FALSE(c.has_value());
    // rfind with position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(c.error().message.rfind("read extra CA file failed: ", 0), 0u) << c.error().message;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvo::common
