// The upload and download jobs against a scripted HTTP server on 127.0.0.1:
// the whole ending (result file, events, waits, exit, log lines) and every
// failure class, with the faults a storage server can show.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "helper/src/transfer/transfer_jobs.h"
#include "tests/common/loopback_http_server.h"
#include "tests/helper/transfer/job_harness.h"
#include "tests/support/waiting.h"

namespace tolvo::helper::transfer {
namespace {

using records::HeaderMap;
using records::S3UploadArgs;

using common::Json;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using tolvo::testing::LoopbackHttpServer;
using tolvo::testing::ServerConnection;
using tolvo::testing::ServerRequest;

// Drives one upload or download job at a time against a handler that plays the server, then reads
// back what the harness captured: the result file, the events, the waits, the exit code and the
// log. Each handler picks its answer by request target or gives the same one every time, and
// faults such as a short body, a reset or a stall are produced there. Cancellation comes from the
// token, set beforehand or by a second thread. Bodies built by pattern() repeat only after 251
// bytes, so lost or shifted chunks of 4096 show up in a comparison.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 % 251);
  return s;
}

// Sends a complete response whose Content-Length is taken from the body. The extra headers go in
// just before the blank line as they are, so each one must end with its own CRLF.
void reply(ServerConnection& c, std::string_view status, std::string_view body, std::string_view headers = "") {
  c.send_all(std::string("HTTP/1.1 ") + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n" + std::string(headers) + "\r\n" + std::string(body));
}

// Builds the expected list of waits: jobs here end with 1000 and 600 ms on success and 1000 and
// 3000 ms on failure.
std::vector<std::chrono::milliseconds> waits(std::initializer_list<int> ms) {
  std::vector<std::chrono::milliseconds> out;
  for (int m : ms) out.emplace_back(m);
  return out;
}

const std::string kErrorXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
    "</Error>";

TEST(UploadJobTest, StreamsTheFileAndReportsEveryChunk) {
  test::JobHarness h;
  const std::string data = pattern(10000);
  LoopbackHttpServer server([](ServerRequest& req, ServerConnection& c) {
    req.body = c.read_body(req);
    reply(c, "200 OK", "");
  });
  // The URL and the Authorization header both carry a made-up credential, to be sent intact but
  // masked in the log. The Content-Length of 5 is wrong on purpose: the job has to replace it.
  S3UploadArgs args{.url = server.url("/bucket/clip.mov?X-Amz-Signature=deadbeef"),
                    .headers = {{"Authorization", "AWS4-HMAC-SHA256 secret"},
                                {"Content-Length", "5"},
                                {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}},
                    .body_path = h.dir.write("clip.mov", data).string(),
                    .filename = "clip.mov",
                    .file_size = data.size(),
                    .result_path = h.result_path()};
  run_upload_job(args, h.context);

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/bucket/clip.mov?X-Amz-Signature=deadbeef");
  // Compares the full list of values, so the caller's 5 must be gone, not merely joined by a
  // second header.
  EXPECT_EQ(seen[0].values("content-length"), std::vector<std::string>{"10000"});
  EXPECT_EQ(seen[0].values("authorization"), std::vector<std::string>{"AWS4-HMAC-SHA256 secret"});
  EXPECT_TRUE(seen[0].body == data);

  // The letter tells the job kind, u here and d for a download, followed by the process id.
  const std::string id = "u" + std::to_string(::getpid()) + "_";
  const Json doc = h.result_file();
  EXPECT_EQ(doc.size(), 3u) << doc;
  EXPECT_EQ(doc.at("ok"), true);
  EXPECT_EQ(doc.at("diagnostic_id").get<std::string>().rfind(id, 0), 0u);
  EXPECT_EQ(doc.at("diagnostic_log_path"), h.log_path().string());
  // The file holds the compact, key-sorted text of the done event's payload.
  EXPECT_EQ(h.result_text(), common::dump_compact(doc));
  // 10000 bytes go out as 4096, 4096 and 1808, which gives three progress events before the final
  // one.
  EXPECT_EQ(h.event_names(),
            (std::vector<std::string>{"upload:progress", "upload:progress", "upload:progress", "upload:done"}));
  EXPECT_EQ(h.payloads("upload:done").front(), doc);
  const auto progress = h.payloads("upload:progress");
  EXPECT_EQ(common::dump_compact(progress[0]), R"({"bytes_sent":4096,"percent":40.96,"total":10000})");
  EXPECT_EQ(common::dump_compact(progress[1]), R"({"bytes_sent":8192,"percent":81.92,"total":10000})");
  EXPECT_EQ(common::dump_compact(progress[2]), R"({"bytes_sent":10000,"percent":100.0,"total":10000})");
  EXPECT_EQ(h.app.sleeps(), waits({1000, 600}));
  EXPECT_EQ(h.app.exit_code(), 0);

  const auto log = h.log_lines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].at("event"), "upload_start");
  EXPECT_EQ(log[0].at("upload_id"), doc.at("diagnostic_id"));
  EXPECT_EQ(log[0].at("headers").at("Authorization"), "[redacted]");
  EXPECT_EQ(log[0].at("headers").at("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  // Just the signature's value is masked; the path and the parameter name stay readable.
  EXPECT_EQ(log[0].at("url"), server.url("/bucket/clip.mov?X-Amz-Signature=[redacted]"));
  EXPECT_EQ(log[0].at("file_size"), 10000);
  EXPECT_EQ(log[0].at("body_path"), args.body_path);
  EXPECT_EQ(log[0].at("filename"), "clip.mov");
  EXPECT_EQ(log[1].at("event"), "upload_ok");
  EXPECT_EQ(log[1].at("upload_id"), doc.at("diagnostic_id"));
  // Not strictly greater, since both lines can fall in the same millisecond.
  EXPECT_GE(log[1].at("ts_ms").get<std::uint64_t>(), log[0].at("ts_ms").get<std::uint64_t>());
  for (const char* key : {"elapsed_ms", "event", "file_size", "ts_ms", "upload_id", "url"}) {
    EXPECT_TRUE(log[1].contains(key)) << key;
  }
  // Together with the six names above this fixes the exact set of fields, so the headers cannot
  // slip into the closing line.
  EXPECT_EQ(log[1].size(), 6u);
}

TEST(UploadJobTest, EmptyFileSendsAnEmptyBodyWithoutProgress) {
  test::JobHarness h;
  LoopbackHttpServer server([](ServerRequest&, ServerConnection& c) { reply(c, "201 Created", ""); });
  run_upload_job({.url = server.url("/b/empty"),
                  .headers = {},
                  .body_path = h.dir.write("empty", "").string(),
                  .filename = "empty",
                  .file_size = 0,
                  .result_path = h.result_path()},
                 h.context);
  // An empty body still announces its length of 0, and with no chunk sent there is no progress
  // event.
  EXPECT_EQ(server.requests().at(0).values("content-length"), std::vector<std::string>{"0"});
  EXPECT_EQ(h.event_names(), std::vector<std::string>{"upload:done"});
  EXPECT_EQ(h.result_file().at("ok"), true);
}

TEST(UploadJobTest, FailuresCarryTheirDetails) {
  const std::string long_body = std::string(9000, 'z');
  // Targets without a rule get a 200, so a case that uses /ok and still fails does so inside the
  // job, before sending.
  LoopbackHttpServer server([&](ServerRequest& req, ServerConnection& c) {
    if (req.target == "/forbidden") {
      reply(c, "403 Forbidden", kErrorXml,
            "Content-Type: application/xml\r\nx-amz-request-id: 4442587FB7D0A2F9\r\nx-amz-id-2: host\xC3\xA9id\r\n");
    } else if (req.target == "/long") {
      reply(c, "500 Internal Server Error", long_body);
    } else {
      reply(c, "200 OK", "");
    }
    c.close_after();
  });
  struct Case {
    std::string name;
    std::string url;
    HeaderMap headers;
    bool body_exists;
    std::string details;  // compact JSON, or a message prefix when it starts with '^'
    // How many requests this case adds; 0 means that the job fails before the server sees a
    // request.
    int requests;
  };
  // A preview keeps the first 8192 bytes of the body and marks the cut with a UTF-8 ellipsis, so
  // 808 of the 9000 bytes are dropped here.
  const std::string preview = std::string(8192, 'z') + "\xE2\x80\xA6";
  // In the first case the x-amz-id-2 header is sent with non-ASCII bytes, and host_id comes back
  // empty while the rest of the details stay. In the last case the value holds a line break that
  // would add a header of its own; the job refuses it and reports connect as false.
  const Case cases[] = {
      {"403 with an XML error body", server.url("/forbidden"), {}, true,
       Json{{"host_id", ""},
            {"message", "HTTP 403 Forbidden"},
            {"request_id", "4442587FB7D0A2F9"},
            {"response_body_preview", kErrorXml},
            {"response_content_type", "application/xml"},
            {"status_code", 403},
            {"status_text", "Forbidden"}}
           .dump(),
       1},
      {"500 with a long body", server.url("/long"), {}, true,
       Json{{"host_id", ""},
            {"message", "HTTP 500 Internal Server Error"},
            {"request_id", ""},
            {"response_body_preview", preview},
            {"response_content_type", ""},
            {"status_code", 500},
            {"status_text", "Internal Server Error"}}
           .dump(),
       1},
      {"missing body file", server.url("/ok"), {}, false, "^open body file failed: ", 0},
      {"header injection", server.url("/ok"), {{"x-amz-meta-note", "a\r\nx-amz-acl: public-read"}}, true,
       Json{{"connect", false}, {"message", "HTTP request failed: invalid header value for x-amz-meta-note"},
            {"timeout", false}}
           .dump(),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::JobHarness h;
    // The server is shared by the cases, so its count is compared with the value before the job.
    const int before = static_cast<int>(server.requests().size());
    const auto body = c.body_exists ? h.dir.write("f", "abc").string() : (h.dir / "nope").string();
    run_upload_job({.url = c.url, .headers = c.headers, .body_path = body, .filename = "f", .file_size = 3,
                    .result_path = h.result_path()},
                   h.context);
    EXPECT_EQ(static_cast<int>(server.requests().size()) - before, c.requests);
    const Json doc = h.result_file();
    EXPECT_EQ(doc.at("ok"), false);
    EXPECT_EQ(doc.at("message"), doc.at("details").at("message"));
    if (c.details.starts_with('^')) {
      // Drops the marker and tests for a prefix, because the reason that follows is not fixed
      // here.
      EXPECT_EQ(doc.at("message").get<std::string>().rfind(c.details.substr(1), 0), 0u) << doc;
    } else {
      EXPECT_EQ(doc.at("details"), Json::parse(c.details));
    }
    EXPECT_EQ(h.app.sleeps(), waits({1000, 3000}));
    // A failed transfer still exits with 0; the result file, event and log carry the outcome.
    EXPECT_EQ(h.app.exit_code(), 0);
    const auto log = h.log_lines();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].at("event"), "upload_error");
    EXPECT_EQ(log[1].at("error"), doc.at("details"));
  }
}

// The declared size is sent as the body's length, so a file of another size
// would be stored cut short or cut off while the job reported success.
TEST(UploadJobTest, FileThatDiffersFromItsDeclaredSizeFails) {
  const std::string data = pattern(10000);
  // The file has 10000 bytes, so these declare nothing, too little and too much. A declared 0 is
  // held to be a size like the others, not a sign that the size is unknown.
  for (const std::uint64_t declared : {std::uint64_t{0}, std::uint64_t{5000}, std::uint64_t{20000}}) {
    SCOPED_TRACE(declared);
    // The server would accept anything, so the failure has to come from the job's own check.
    LoopbackHttpServer server([](ServerRequest&, ServerConnection& c) { reply(c, "200 OK", ""); });
    test::JobHarness h;
    run_upload_job({.url = server.url("/b/report.txt"),
                    .headers = {},
                    .body_path = h.dir.write("report.txt", data).string(),
                    .filename = "report.txt",
                    .file_size = declared,
                    .result_path = h.result_path()},
                   h.context);
    const std::string message = "file size mismatch: report.txt has 10000 bytes, declared " + std::to_string(declared);
    EXPECT_EQ(h.result_file().at("message"), message);
    // No status or connect field appears, because the job stops before there is a request to
    // describe.
    EXPECT_EQ(h.result_file().at("details"), (Json{{"message", message}}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(h.log_lines().back().at("event"), "upload_error");
  }
}

// A file that changes size while it is sent: the request is abandoned before
// its last byte, so nothing is stored. The file is far larger than what the
// loopback socket buffers hold, so the change lands while the body is sent.
TEST(UploadJobTest, FileThatChangesSizeWhileSentFails) {
  const std::string data = pattern(48 << 20);
  struct Case {
    std::string name;
    std::uint64_t new_size;
  };
  // One case adds a single byte to 50331648, the smallest growth there is; the other cuts the file
  // to 1048576 bytes.
  const Case cases[] = {{"grows", data.size() + 1}, {"shrinks", 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::JobHarness h;
    const auto body = h.dir.write("clip.mov", data);
    std::atomic<bool> completed{false};
    LoopbackHttpServer server([&](ServerRequest& req, ServerConnection& conn) {
      // Runs when the request head has arrived and before any of the body is read here. By then
      // the declared length has gone out, so the job cannot fail early as in the test above and
      // has to notice the change during the body.
      std::filesystem::resize_file(body, c.new_size);
      auto got = conn.read_body(req);
      // Becomes true only if all 48 MiB arrived, which would let a storage server keep the object.
      completed = got.size() == data.size();
      reply(conn, "200 OK", "");
      conn.close_after();
    });
    run_upload_job({.url = server.url("/b/clip.mov"),
                    .headers = {},
                    .body_path = body.string(),
                    .filename = "clip.mov",
                    .file_size = data.size(),
                    .result_path = h.result_path()},
                   h.context);
    EXPECT_EQ(h.result_file().at("message"), "file size mismatch: clip.mov has " + std::to_string(c.new_size) +
                                                 " bytes, declared " + std::to_string(data.size()));
    EXPECT_FALSE(completed);
  }
}

TEST(UploadJobTest, RefusedConnectionIsAConnectFailure) {
  test::JobHarness h;
  run_upload_job({.url = "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port()) + "/x",
                  .headers = {},
                  .body_path = h.dir.write("f", "abc").string(),
                  .filename = "f",
                  .file_size = 3,
                  .result_path = h.result_path()},
                 h.context);
  const Json details = h.result_file().at("details");
  EXPECT_EQ(details.at("connect"), true);
  EXPECT_EQ(details.at("timeout"), false);
  EXPECT_EQ(details.size(), 3u);
}

TEST(UploadJobTest, CancellationAtStartAndMidBody) {
  LoopbackHttpServer server([](ServerRequest&, ServerConnection& c) {
    c.stall(test_support::kWaitGuard);  // takes the body slowly, never answers; ends when the client goes
    c.close_after();
  });
  const std::string data = pattern(4 << 20);
  for (bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "at start" : "mid body");
    test::JobHarness h;
    const int before = server.connections();
    S3UploadArgs args{.url = server.url("/b/k"),
                      .headers = {},
                      .body_path = h.dir.write("big", data).string(),
                      .filename = "big",
                      .file_size = data.size(),
                      .result_path = h.result_path()};
    // Stays empty in the at-start run, which is why the join below asks joinable() first.
    std::thread canceller;
    if (at_start) {
      h.token.cancel();
    } else {
      // Cancelling after the first progress event makes sure that part of the body is on its way.
      // The result of the wait is ignored, so the token is cancelled even if no progress is seen.
      canceller = std::thread([&] {
        (void)test_support::wait_until([&] { return !h.payloads("upload:progress").empty(); });
        h.token.cancel();
      });
    }
    run_upload_job(args, h.context);
    // Must happen inside this iteration: the thread holds references to the harness, and
    // destroying a joinable std::thread ends the process.
    if (canceller.joinable()) canceller.join();
    const Json doc = h.result_file();
    EXPECT_EQ(doc.at("message"), "cancelled");
    EXPECT_EQ(doc.at("details"), (Json{{"message", "cancelled"}}));
    EXPECT_EQ(h.app.sleeps(), waits({1000, 3000}));
    EXPECT_EQ(h.log_lines().back().at("error"), (Json{{"message", "cancelled"}}));
    if (at_start) {
      // A token cancelled beforehand stops the job before it opens a connection.
      EXPECT_EQ(server.connections(), before);
    }
    // The local file is never touched.
    EXPECT_EQ(std::filesystem::file_size(args.body_path), data.size());
  }
}

TEST(DownloadJobTest, WritesTheFileAndReportsProgress) {
  const std::string data = pattern(300000);
  LoopbackHttpServer server([&](ServerRequest& req, ServerConnection& c) {
    if (req.target == "/chunked") {
      // The chunk size is hexadecimal: 7d0 is 2000. Without a Content-Length the job cannot learn
      // the total from the response.
      c.send_all("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + data.substr(0, 2000) +
                 "\r\n0\r\n\r\n");
    } else if (req.target == "/empty") {
      reply(c, "200 OK", "");
    } else {
      reply(c, "200 OK", data);
    }
  });

  {
    SCOPED_TRACE("declared length, replacing an existing file, in a new folder");
    test::JobHarness h;
    const auto dest = h.dir / "new" / "folder" / "clip.mov";
    // The expected size of 5 is wrong on purpose; the response declares 300000, and that is what
    // the progress total must show.
    run_download_job({.url = server.url("/sized"), .headers = {{"x-amz-date", "20260101T000000Z"}},
                      .destination_path = dest.string(), .filename = "clip.mov", .expected_size = 5,
                      .result_path = h.result_path()},
                     h.context);
    EXPECT_TRUE(test::read_all(dest) == data);
    const Json doc = h.result_file();
    EXPECT_EQ(doc.at("ok"), true);
    EXPECT_EQ(doc.at("path"), dest.string());
    EXPECT_EQ(doc.at("size_bytes"), data.size());
    EXPECT_EQ(doc.at("diagnostic_id").get<std::string>()[0], 'd');
    EXPECT_EQ(doc.size(), 5u);
    const auto progress = h.payloads("upload:progress");
    ASSERT_FALSE(progress.empty());
    // How many events arrive depends on how the data is received, so the test asks only for
    // strictly rising counts that end at the full size.
    std::uint64_t last = 0;
    for (const auto& p : progress) {
      EXPECT_EQ(p.at("total"), data.size());
      EXPECT_GT(p.at("bytes_sent").get<std::uint64_t>(), last);
      last = p.at("bytes_sent");
    }
    EXPECT_EQ(last, data.size());
    EXPECT_EQ(progress.back().at("percent"), 100.0);
    // The finished file is alone in its folder, so no partial file was left beside it.
    EXPECT_EQ(test::JobHarness::names_in(dest.parent_path()), std::vector<std::string>{"clip.mov"});
    const auto log = h.log_lines();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].at("event"), "download_start");
    EXPECT_EQ(log[0].at("expected_size"), 5);
    EXPECT_EQ(log[1].at("event"), "download_ok");
    EXPECT_EQ(log[1].at("size_bytes"), data.size());
    EXPECT_EQ(h.app.sleeps(), waits({1000, 600}));
  }
  {
    SCOPED_TRACE("no declared length: the expected size is the total");
    test::JobHarness h;
    const auto dest = h.dir.write("old.bin", "previous content");
    // The body is twice the expected 1000 bytes. The estimate serves as the total for the
    // percentage, which may pass 100: 2000 of 1000 gives 200.0, and the file is still written in
    // full.
    run_download_job({.url = server.url("/chunked"), .headers = {}, .destination_path = dest.string(), .filename = "c",
                      .expected_size = 1000, .result_path = h.result_path()},
                     h.context);
    EXPECT_EQ(test::read_all(dest), data.substr(0, 2000));
    const auto progress = h.payloads("upload:progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().at("total"), 1000);
    EXPECT_EQ(progress.back().at("bytes_sent"), 2000);
    EXPECT_EQ(progress.back().at("percent"), 200.0);
  }
  {
    SCOPED_TRACE("empty object");
    test::JobHarness h;
    const auto dest = h.dir / "empty.txt";
    run_download_job({.url = server.url("/empty"), .headers = {}, .destination_path = dest.string(), .filename = "e",
                      .expected_size = 0, .result_path = h.result_path()},
                     h.context);
    EXPECT_TRUE(std::filesystem::exists(dest));
    EXPECT_EQ(std::filesystem::file_size(dest), 0u);
    EXPECT_EQ(h.result_file().at("size_bytes"), 0);
    EXPECT_EQ(h.event_names(), std::vector<std::string>{"upload:done"});
  }
}

TEST(DownloadJobTest, FailuresLeaveNoPartialFileAndKeepWhatWasThere) {
  LoopbackHttpServer server([](ServerRequest& req, ServerConnection& c) {
    if (req.target == "/missing") {
      reply(c, "404 Not Found", "<Error><Code>NoSuchKey</Code></Error>", "Content-Type: application/xml\r\n");
    } else if (req.target == "/short") {
      // Promises 100000 bytes and closes after 30000, so only the declared length shows that the
      // body is incomplete.
      c.send_all("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(30000, 's'));
      c.close_after();
    } else if (req.target == "/reset") {
      c.send_all("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(30000, 'r'));
      // Gives the client time to receive the first 30000 bytes; a reset can discard data that has
      // not been read yet.
      std::this_thread::sleep_for(50ms);
      c.reset();
    }
  });
  struct Case {
    std::string name;
    std::string url;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"404", server.url("/missing"), "HTTP 404 Not Found"},
      {"body shorter than declared", server.url("/short"), "download stream failed: "},
      {"connection reset mid-body", server.url("/reset"), "download stream failed: "},
      {"header injection", server.url("/missing"), "HTTP request failed: invalid header name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::JobHarness h;
    const auto dest = h.dir.write("out/keep.bin", "earlier download");
    HeaderMap headers;
    // Chosen by the name of the case, so renaming that row drops the header and the case would get
    // the 404 instead.
    if (c.name == "header injection") headers = {{"bad header", "x"}};
    run_download_job({.url = c.url, .headers = headers, .destination_path = dest.string(), .filename = "keep.bin",
                      .expected_size = 100000, .result_path = h.result_path()},
                     h.context);
    const Json doc = h.result_file();
    EXPECT_EQ(doc.at("ok"), false);
    EXPECT_EQ(doc.at("message").get<std::string>().rfind(c.message_prefix, 0), 0u) << doc;
    // The old content survives, so the job cannot have written into the destination before the
    // download was complete.
    EXPECT_EQ(test::read_all(dest), "earlier download");
    EXPECT_EQ(test::JobHarness::names_in(dest.parent_path()), std::vector<std::string>{"keep.bin"});
    EXPECT_EQ(h.log_lines().back().at("event"), "download_error");
    EXPECT_EQ(h.app.sleeps(), waits({1000, 3000}));
  }
}

TEST(DownloadJobTest, StatusFailureDetails) {
  LoopbackHttpServer server([](ServerRequest&, ServerConnection& c) {
    reply(c, "404 Not Found", "<Error><Code>NoSuchKey</Code></Error>",
          "Content-Type: application/xml\r\nx-amz-request-id: RID\r\nx-amz-id-2: HID\r\n");
  });
  test::JobHarness h;
  run_download_job({.url = server.url("/k"), .headers = {}, .destination_path = (h.dir / "k").string(), .filename = "k",
                    .expected_size = 1, .result_path = h.result_path()},
                   h.context);
  // request_id and host_id come from the x-amz-request-id and x-amz-id-2 headers, and the whole
  // document is compared, so an extra field fails the test.
  EXPECT_EQ(h.result_file().at("details"), (Json{{"host_id", "HID"},
                                                 {"message", "HTTP 404 Not Found"},
                                                 {"request_id", "RID"},
                                                 {"response_body_preview", "<Error><Code>NoSuchKey</Code></Error>"},
                                                 {"response_content_type", "application/xml"},
                                                 {"status_code", 404},
                                                 {"status_text", "Not Found"}}));
  // The error body goes into the preview, never into the destination file.
  EXPECT_FALSE(std::filesystem::exists(h.dir / "k"));
}

TEST(DownloadJobTest, CancellationMidBodyRemovesThePartialFile) {
  LoopbackHttpServer server([](ServerRequest&, ServerConnection& c) {
    // Sends 50000 of 1000000 bytes and then stalls, so the download cannot finish and the cancel
    // is what ends it.
    c.send_all("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(50000, 'p'));
    c.stall(test_support::kWaitGuard);  // ends when the client goes
    c.close_after();
  });
  test::JobHarness h;
  const auto dest = h.dir / "dl" / "part.bin";
  // Waits for progress so that data has been received by then and there is something to clean up.
  std::thread canceller([&] {
    (void)test_support::wait_until([&] { return !h.payloads("upload:progress").empty(); });
    h.token.cancel();
  });
  run_download_job({.url = server.url("/k"), .headers = {}, .destination_path = dest.string(), .filename = "part.bin",
                    .expected_size = 1000000, .result_path = h.result_path()},
                   h.context);
  canceller.join();
  EXPECT_EQ(h.result_file().at("details"), (Json{{"message", "cancelled"}}));
  // Neither the destination nor a partial file under another name is left.
  EXPECT_TRUE(test::JobHarness::names_in(dest.parent_path()).empty());
  const auto log = h.log_lines();
  EXPECT_EQ(log.back().at("event"), "download_error");
  EXPECT_EQ(log.back().at("error"), (Json{{"message", "cancelled"}}));
}

TEST(TransferJobFrameTest, UnwritableResultPathStillEndsTheJob) {
  LoopbackHttpServer server([](ServerRequest&, ServerConnection& c) { reply(c, "200 OK", "x"); });
  // The result file cannot be written in either run, which leaves the done event to report the
  // success; the failed write changes neither that event nor the exit code.
  for (const std::string& result : {std::string(), std::string("/nonexistent-dir-for-tolvo/result.json")}) {
    SCOPED_TRACE(result);
    test::JobHarness h;
    run_download_job({.url = server.url("/k"), .headers = {}, .destination_path = (h.dir / "k").string(), .filename = "k",
                      .expected_size = 1, .result_path = result},
                     h.context);
    ASSERT_EQ(h.payloads("upload:done").size(), 1u);
    EXPECT_EQ(h.payloads("upload:done")[0].at("ok"), true);
    EXPECT_EQ(h.app.exit_code(), 0);
  }
}

}  // namespace
}  // namespace tolvo::helper::transfer
