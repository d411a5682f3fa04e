// The batch copy and the batch clone or move against a scripted loopback
// server: counters and events, the first failure ending the batch, spool
// files, the move's question and its deletions.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "helper/src/transfer/transfer_jobs.h"
#include "tests/common/loopback_http_server.h"
#include "tests/helper/transfer/job_harness.h"
#include "tests/support/waiting.h"

namespace tolvo::helper::transfer {
namespace {

using records::S3CloneArgs;
using records::S3CloneServer;
using records::S3CloneStream;
using records::S3CopyArgs;
using records::S3CopyDownload;
using records::S3CopyOp;
using records::S3CopyUpload;
using records::S3DeleteOp;

using common::Json;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using tolvo::testing::LoopbackHttpServer;
using tolvo::testing::ServerConnection;
using tolvo::testing::ServerRequest;

// Content-Length is counted from `body`, so a scripted answer is complete unless the test writes
// its own head with send_all. `headers` goes in just before the blank line, so each header passed
// there must bring its own CRLF.
void reply(ServerConnection& c, std::string_view status, std::string_view body, std::string_view headers = "") {
  c.send_all(std::string("HTTP/1.1 ") + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n" + std::string(headers) + "\r\n" + std::string(body));
}

// A tiny object store: PUT stores, GET serves, DELETE removes; paths listed
// in `faults` answer with the scripted reply instead.
class ScriptedStore {
 public:
  using Fault = std::function<void(ServerRequest&, ServerConnection&)>;
  // Every request goes through serve(), which looks for a scripted fault first and falls back to
  // the plain store.
  ScriptedStore()
      : server_([this](ServerRequest& req, ServerConnection& c) { serve(req, c); }) {}

  std::string url(const std::string& path) const { return server_.url(path); }
  // Takes the lock because the server answers requests while the test's own thread is inside the
  // job. An object already at that path is replaced.
  void put_object(const std::string& path, std::string bytes) {
    std::lock_guard lock(mu_);
    objects_[path] = std::move(bytes);
  }
  // Returns a copy, so the result stays valid when a later request changes the map. A missing
  // object gives nullopt and an empty one gives "", which lets a test tell a deleted object from
  // an empty upload.
  std::optional<std::string> object(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(path);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  // The key is the method, one space and the request target, for example "PUT /bucket/b.txt", and
  // must match exactly. A fault is not used up by a request: it answers each match until it is
  // replaced.
  void fault(const std::string& method_and_path, Fault f) {
    std::lock_guard lock(mu_);
    faults_[method_and_path] = std::move(f);
  }
  // Built from the server's own record of requests, so those answered by a fault are listed beside
  // those the store served.
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::vector<ServerRequest> requests() const { return server_.requests(); }

 private:
  void serve(ServerRequest& req, ServerConnection& c) {
    // The fault is copied out under the lock and run after it is released. A fault that stalls for
    // a long time would otherwise block other requests and the test's own calls to object() or
    // put_object().
    Fault f;
    {
      std::lock_guard lock(mu_);
      auto it = faults_.find(req.method + " " + req.target);
      if (it != faults_.end()) f = it->second;
    }
    // A fault gets the request with its body still unread. One that wants the whole upload to
    // arrive before it answers has to call read_body() itself.
    if (f) return f(req, c);
    if (req.method == "PUT") {
      // The body is read before the lock is taken, so a slow upload does not hold up the rest of
      // the store.
      req.body = c.read_body(req);
      auto copy_source = req.values("x-amz-copy-source");
      std::lock_guard lock(mu_);
      if (!copy_source.empty()) {
        // The copy header names its source as "bucket/key" while the map's keys start with a
        // slash, so one is added. A source that was not stored copies as an empty object instead
        // of giving 404, so a test has to put the source first.
        objects_[req.target] = objects_["/" + copy_source.front()];
        return reply(c, "200 OK", "<CopyObjectResult><ETag>\"e\"</ETag></CopyObjectResult>");
      }
      objects_[req.target] = req.body;
      return reply(c, "200 OK", "");
    }
    // A unique_lock, because the paths below release it before they write to the connection. The
    // 404 for a missing key covers DELETE as well as GET, and the move test relies on that.
    std::unique_lock lock(mu_);
    auto it = objects_.find(req.target);
    if (it == objects_.end()) {
      lock.unlock();
      return reply(c, "404 Not Found", "<Error><Code>NoSuchKey</Code></Error>");
    }
    if (req.method == "DELETE") {
      objects_.erase(it);
      lock.unlock();
      return reply(c, "204 No Content", "");
    }
    // Copied before unlocking: once the lock is gone, another request may replace or erase the
    // object and the iterator can no longer be used.
    const std::string body = it->second;
    lock.unlock();
    reply(c, "200 OK", body);
  }

  // Guards objects_ and faults_. It is mutable so that the const object() can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, Fault> faults_;
  // Declared last so that the mutex and the maps exist before the server can call serve(), and are
  // destroyed only after the server is gone. Moving it up would let a request touch members that
  // are not alive.
  LoopbackHttpServer server_;
};

// The bytes repeat only every 97 positions, since 13 and 97 share no factor. With seed 'a', index
// 1 gives 97 + 13 = 110 and index 8 gives 97 + 104 % 97 = 104. Blocks of 4096 bytes are not a
// multiple of 97, so a block lost or swapped changes the content. The values pass 127, so the data
// is not plain text.
std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 13 % 97);
  return s;
}

// Builds the list that h.app.sleeps() is compared with. The whole list is compared, so an extra or
// missing pause fails the test. In these tests a job that succeeds pauses 1000 and then 600 ms,
// and one that fails 1000 and then 3000 ms.
std::vector<std::chrono::milliseconds> waits(std::initializer_list<int> ms) {
  std::vector<std::chrono::milliseconds> out;
  for (int m : ms) out.emplace_back(m);
  return out;
}

// Progress payloads must always have the seven keys and never go backwards.
void expect_well_formed_progress(const std::vector<Json>& progress) {
  // An equal count is accepted, because the event that opens an operation repeats the total
  // reached by the one before it.
  std::uint64_t last = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p.size(), 7u) << p;
    EXPECT_GE(p.at("bytes_done").get<std::uint64_t>(), last) << p;
    last = p.at("bytes_done");
  }
}

TEST(CopyJobTest, UploadsAndDownloadsInOrderWithTheirCounters) {
  ScriptedStore store;
  test::JobHarness h;
  const std::string a = pattern(10000, 'a');
  const std::string remote = pattern(70000, 'r');
  store.put_object("/bucket/remote.bin", remote);
  const auto local_a = h.dir.write("a.bin", a);
  const auto dest = h.dir / "downloads" / "nested" / "remote.bin";
  // The declared sizes are wrong on purpose: 5 bytes in total and 1 for the download, against
  // 80000 really moved. The job must report the declared total as it stands and count the real
  // bytes beside it.
  S3CopyArgs args{.ops = {S3CopyUpload{.local_path = local_a.string(),
                                       .url = store.url("/bucket/a.bin"),
                                       // Never sent beside the job's own length.
                                       .headers = {{"CONTENT-LENGTH", "1"}},
                                       .filename = "a.bin",
                                       .file_size = a.size()},
                          S3CopyDownload{.url = store.url("/bucket/remote.bin"),
                                         .headers = {},
                                         .local_path = dest.string(),
                                         .filename = "remote.bin",
                                         .expected_size = 1}},
                  .total_expected_bytes = 5,
                  .result_path = h.result_path()};
  run_copy_job(args, h.context);

  // 10000 bytes up and 70000 down.
  EXPECT_EQ(h.result_text(), R"({"bytes_transferred":80000,"files_copied":2,"ok":true})");
  // Compared inside EXPECT_TRUE so that a mismatch does not print tens of thousands of bytes.
  EXPECT_TRUE(store.object("/bucket/a.bin") == a);
  EXPECT_TRUE(test::read_all(dest) == remote);
  // The job made both missing directories itself, and no temporary file is left beside the
  // finished download.
  EXPECT_EQ(test::JobHarness::names_in(dest.parent_path()), std::vector<std::string>{"remote.bin"});
  // Exactly one value: the caller's own header was dropped although it was spelled in capitals.
  EXPECT_EQ(store.requests().at(0).values("content-length"), std::vector<std::string>{"10000"});

  const auto progress = h.payloads("copy:progress");
  expect_well_formed_progress(progress);
  // The least that can come is one opening event and three counts for the upload, then one opening
  // event and at least one count for the download.
  ASSERT_GE(progress.size(), 6u);
  EXPECT_EQ(common::dump_compact(progress[0]),
            R"({"bytes_done":0,"bytes_total":5,"current_file":"a.bin","files_done":0,"files_total":2,)"
            R"("method":"upload","server_side_copies":0})");
  // The upload is counted in steps of 4096 bytes: 4096, 8192, then the last 1808 to reach 10000.
  EXPECT_EQ(progress[1].at("bytes_done"), 4096);
  EXPECT_EQ(progress[2].at("bytes_done"), 8192);
  EXPECT_EQ(progress[3].at("bytes_done"), 10000);
  EXPECT_EQ(common::dump_compact(progress[4]),
            R"({"bytes_done":10000,"bytes_total":5,"current_file":"remote.bin","files_done":1,"files_total":2,)"
            R"("method":"download","server_side_copies":0})");
  // Only the end of the download is checked, because the size of each received piece depends on
  // how the data arrives.
  EXPECT_EQ(progress.back().at("bytes_done"), 80000);
  EXPECT_EQ(progress.back().at("method"), "download");
  EXPECT_EQ(h.event_names().back(), "copy:done");
  EXPECT_EQ(h.app.sleeps(), waits({1000, 600}));
  EXPECT_EQ(h.app.exit_code(), 0);
  EXPECT_FALSE(std::filesystem::exists(h.log_path()));
}

// With no operations there is no progress event at all, yet the result file is still written and
// copy:done still sent.
TEST(CopyJobTest, EmptyBatchSucceedsWithoutEvents) {
  test::JobHarness h;
  run_copy_job({.ops = {}, .total_expected_bytes = 0, .result_path = h.result_path()}, h.context);
  EXPECT_EQ(h.result_text(), R"({"bytes_transferred":0,"files_copied":0,"ok":true})");
  EXPECT_EQ(h.event_names(), std::vector<std::string>{"copy:done"});
}

TEST(CopyJobTest, FirstFailureEndsTheBatch) {
  ScriptedStore store;
  // Answers without reading the upload, then closes: with the body unread the connection cannot
  // carry another request. The answer is longer than the preview limit, which the last check of
  // this test uses.
  store.fault("PUT /bucket/b.txt", [](ServerRequest&, ServerConnection& c) {
    reply(c, "403 Forbidden", std::string(3000, 'd'));
    c.close_after();
  });
  store.fault("GET /bucket/short", [](ServerRequest&, ServerConnection& c) {
    // Declares 9000 bytes, sends 100 and closes, so the client sees the body end too early.
    c.send_all("HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + std::string(100, 's'));
    c.close_after();
  });
  // This object exists, so the case with the bad header can only fail because of the header and
  // not with a 404.
  store.put_object("/bucket/there", "x");
  struct Case {
    std::string name;
    std::vector<S3CopyOp> ops;
    std::string message;  // exact, or a prefix when it ends with ": "
    // What reached the server during this case alone, in order. It shows where the batch stopped.
    std::vector<std::string> requests;
    // True where the failure is an HTTP status, whose body can be shown. The cases that fail
    // locally or on a broken stream have no preview.
    bool preview;
  };
  test::PrivateDir files;
  const auto a = files.write("a.txt", "aaaa").string();
  // Shared by the download cases. None of them may leave a file here.
  const auto dl = (files / "out" / "short.bin").string();
  // Each upload sends the same 4-byte file under another name, so the name in an error message
  // must come from `filename` and not from the local path.
  auto upload = [&](const std::string& name) {
    return S3CopyUpload{.local_path = a, .url = store.url("/bucket/" + name), .headers = {}, .filename = name,
                        .file_size = 4};
  };
  // Operations before the failing one stay done and those after it are not tried: in the first
  // case a.txt is sent, b.txt is refused and c.txt is not requested. An empty request list means
  // the job refused the operation before it contacted the server.
  const Case cases[] = {
      {"403 on the second of three uploads",
       {upload("a.txt"), upload("b.txt"), upload("c.txt")},
       "HTTP 403 on upload of b.txt",
       {"PUT /bucket/a.txt", "PUT /bucket/b.txt"},
       true},
      {"local file missing: the message names the operation, not the path",
       {S3CopyUpload{.local_path = (files / "gone.txt").string(), .url = store.url("/bucket/g"), .headers = {},
                     .filename = "Gone Clip.mov", .file_size = 1}},
       "open Gone Clip.mov failed: ",
       {},
       false},
      {"declared size differs from the file: refused before sending",
       {upload("a.txt"), S3CopyUpload{.local_path = a, .url = store.url("/bucket/d.txt"), .headers = {},
                                      .filename = "d.txt", .file_size = 9}},
       "file size mismatch: d.txt has 4 bytes, declared 9",
       {"PUT /bucket/a.txt"},
       false},
      {"download body cut short",
       {S3CopyDownload{.url = store.url("/bucket/short"), .headers = {}, .local_path = dl, .filename = "short.bin",
                       .expected_size = 0}},
       "download stream error: ",
       {"GET /bucket/short"},
       false},
      {"download of a missing object",
       {S3CopyDownload{.url = store.url("/bucket/none"), .headers = {}, .local_path = dl, .filename = "none.bin",
                       .expected_size = 0}},
       "HTTP 404 on download of none.bin",
       {"GET /bucket/none"},
       true},
      {"header refused before sending",
       {S3CopyDownload{.url = store.url("/bucket/there"), .headers = {{"x-a", "1\n2"}}, .local_path = dl,
                       .filename = "there", .expected_size = 0}},
       "GET request failed: ",
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::JobHarness h;
    // The store is shared by all cases and its log keeps growing, so this marks where the case
    // begins. The first case logs two requests, so the second starts at index 2.
    const auto before = store.log().size();
    run_copy_job({.ops = c.ops, .total_expected_bytes = 12, .result_path = h.result_path()}, h.context);
    const Json doc = h.result_file();
    EXPECT_EQ(doc.at("ok"), false);
    const std::string message = doc.at("message");
    // The text after ": " comes from the system or the HTTP client, so only the start is compared.
    // rfind with position 0 can match nowhere but at the start.
    if (c.message.ends_with(": ")) {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(doc.at("details").at("message"), message);
    EXPECT_EQ(doc.at("details").contains("response_body_preview"), c.preview);
    // Exactly ok, message and details: a failed copy reports no counters.
    EXPECT_EQ(doc.size(), 3u);
    const auto log = store.log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()), c.requests);
    EXPECT_FALSE(std::filesystem::exists(dl));
    EXPECT_EQ(h.app.sleeps(), waits({1000, 3000}));
  }
  // The 3000-byte error body of the first case previews as 2048 bytes and "…".
  test::JobHarness h;
  run_copy_job({.ops = {upload("b.txt")}, .total_expected_bytes = 4, .result_path = h.result_path()}, h.context);
  EXPECT_EQ(h.result_file().at("details").at("response_body_preview"), std::string(2048, 'd') + "\xE2\x80\xA6");
}

TEST(CopyJobTest, CancellationMidDownloadKeepsEarlierFilesAndNoPartialOne) {
  ScriptedStore store;
  store.put_object("/bucket/first", "first object");
  store.fault("GET /bucket/slow", [](ServerRequest&, ServerConnection& c) {
    // Sends 20000 of the declared 1000000 bytes and then goes quiet, so the cancel finds the job
    // waiting in the middle of the body.
    c.send_all("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(20000, 'x'));
    c.stall(test_support::kWaitGuard);  // ends when the client goes
    c.close_after();
  });
  test::JobHarness h;
  const auto first = h.dir / "dl" / "first";
  const auto slow = h.dir / "dl" / "slow";
  std::thread canceller([&] {
    (void)test_support::wait_until([&] {
      // The first object is 12 bytes long, so the event that opens the slow download already shows
      // 12. Only a larger count proves that part of the slow body has been received.
      const auto p = h.payloads("copy:progress");
      return !p.empty() && p.back().at("current_file") == "slow" && p.back().at("bytes_done") > 12;
    });
    // Runs even if the wait above gave up, so the job still gets its cancel and the test fails in
    // its checks instead of sitting on the stalled download.
    h.token.cancel();
  });
  run_copy_job({.ops = {S3CopyDownload{.url = store.url("/bucket/first"), .headers = {},
                                       .local_path = first.string(), .filename = "first", .expected_size = 0},
                        S3CopyDownload{.url = store.url("/bucket/slow"), .headers = {}, .local_path = slow.string(),
                                       .filename = "slow", .expected_size = 0}},
                .total_expected_bytes = 0,
                .result_path = h.result_path()},
               h.context);
  // The thread uses `h` by reference and has to end before the harness does.
  canceller.join();
  EXPECT_EQ(h.result_text(), R"({"details":{"message":"cancelled"},"message":"cancelled","ok":false})");
  EXPECT_EQ(test::read_all(first), "first object");
  // The earlier download is kept, and the cancelled one leaves neither its target nor a temporary
  // file.
  EXPECT_EQ(test::JobHarness::names_in(first.parent_path()), std::vector<std::string>{"first"});
}

TEST(CloneJobTest, ServerAndStreamCopiesWithTheirCounters) {
  ScriptedStore store;
  const std::string src = pattern(50000, 's');
  store.put_object("/bucket/src.bin", src);
  // A source answered without a declared length, and an empty one.
  store.fault("GET /bucket/chunked", [](ServerRequest&, ServerConnection& c) {
    // Chunked encoding carries no total length, so the job learns that there are 5 bytes only by
    // reading to the final empty chunk.
    c.send_all("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  });
  store.fault("GET /bucket/empty-chunked", [](ServerRequest&, ServerConnection& c) {
    c.send_all("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  });
  test::JobHarness h;
  // Every stream copy declares a wrong size, and the first also brings its own content-length of
  // 7. The copies must come out right regardless, because the sizes sent are taken from what was
  // really read.
  S3CloneArgs args{.ops = {S3CloneServer{.url = store.url("/bucket/server-copy.bin"),
                                         .headers = {{"x-amz-copy-source", "bucket/src.bin"}},
                                         .filename = "server-copy.bin"},
                           S3CloneStream{.src_url = store.url("/bucket/src.bin"),
                                         .src_headers = {},
                                         .dst_url = store.url("/bucket/stream-copy.bin"),
                                         .dst_headers = {{"content-length", "7"}},
                                         .filename = "stream-copy.bin",
                                         .expected_size = 3},
                           S3CloneStream{.src_url = store.url("/bucket/chunked"),
                                         .src_headers = {},
                                         .dst_url = store.url("/bucket/hello"),
                                         .dst_headers = {},
                                         .filename = "hello",
                                         .expected_size = 999},
                           S3CloneStream{.src_url = store.url("/bucket/empty-chunked"),
                                         .src_headers = {},
                                         .dst_url = store.url("/bucket/empty"),
                                         .dst_headers = {},
                                         .filename = "empty",
                                         .expected_size = 999}},
                   .total_expected_bytes = 100055,
                   .result_path = h.result_path(),
                   .delete_sources = false,
                   .silent = false,
                   .src_delete_ops = {}};
  run_clone_job(args, h.context);

  // 50000 + 5 + 0 bytes from the three stream copies. The server-side copy passes no bytes through
  // the job, so it adds to files_copied and server_side_copies only.
  EXPECT_EQ(h.result_text(),
            R"({"bytes_transferred":50005,"files_copied":4,"ok":true,"server_side_copies":1})");
  EXPECT_TRUE(store.object("/bucket/server-copy.bin") == src);
  EXPECT_TRUE(store.object("/bucket/stream-copy.bin") == src);
  EXPECT_EQ(store.object("/bucket/hello"), "hello");
  // An empty string and not nullopt: an empty source still has to be uploaded.
  EXPECT_EQ(store.object("/bucket/empty"), "");
  // Each PUT declares exactly what the spool holds, whatever the source said.
  std::map<std::string, std::vector<std::string>> lengths;
  for (const auto& r : store.requests()) {
    if (r.method == "PUT") lengths[r.target] = r.values("content-length");
  }
  EXPECT_EQ(lengths["/bucket/stream-copy.bin"], std::vector<std::string>{"50000"});
  EXPECT_EQ(lengths["/bucket/hello"], std::vector<std::string>{"5"});
  EXPECT_EQ(lengths["/bucket/empty"], std::vector<std::string>{"0"});
  EXPECT_TRUE(h.temp_leftovers().empty());

  const auto progress = h.payloads("copy:progress");
  expect_well_formed_progress(progress);
  EXPECT_EQ(common::dump_compact(progress[0]),
            R"({"bytes_done":0,"bytes_total":100055,"current_file":"server-copy.bin","files_done":0,)"
            R"("files_total":4,"method":"server","server_side_copies":0})");
  // The server-side copy sends a single progress event, so the second event already opens the
  // first stream copy. One file is done by then and the byte count is still 0.
  EXPECT_EQ(progress[1].at("method"), "stream");
  EXPECT_EQ(progress[1].at("server_side_copies"), 1);
  EXPECT_EQ(progress[1].at("files_done"), 1);
  EXPECT_EQ(progress[1].at("bytes_done"), 0);
  EXPECT_EQ(h.app.sleeps(), waits({1000, 600}));
}

TEST(CloneJobTest, SuccessStatusWithAnErrorBodyIsAFailureAndNothingIsDeleted) {
  ScriptedStore store;
  store.put_object("/bucket/src", "source");
  // S3 can answer a copy with status 200 and report the failure in the body, so the status alone
  // proves nothing. The blank lines and the XML declaration make the job look past them to find
  // the Error element.
  store.fault("PUT /bucket/dst", [](ServerRequest&, ServerConnection& c) {
    reply(c, "200 OK",
          "\n\n<?xml version=\"1.0\"?><Error><Code>InternalError</Code><Message>copy failed</Message></Error>");
  });
  test::JobHarness h;
  // The move is silent, so no question stands between the copy and the deletion. If this copy were
  // taken for a success, the source would be lost.
  run_clone_job({.ops = {S3CloneServer{.url = store.url("/bucket/dst"),
                                       .headers = {{"x-amz-copy-source", "bucket/src"}},
                                       .filename = "dst"}},
                 .total_expected_bytes = 0,
                 .result_path = h.result_path(),
                 .delete_sources = true,
                 .silent = true,
                 .src_delete_ops = {{.url = store.url("/bucket/src"), .headers = {}, .key_display = "src"}}},
                h.context);
  const Json doc = h.result_file();
  EXPECT_EQ(doc.at("message"), "HTTP 200 on server-side copy of dst");
  EXPECT_EQ(doc.at("details").at("response_body_preview").get<std::string>().find("<Code>InternalError</Code>") !=
                std::string::npos,
            true);
  EXPECT_EQ(store.object("/bucket/src"), "source");
  // The single PUT is the only request, so no DELETE was tried.
  EXPECT_EQ(store.log(), std::vector<std::string>{"PUT /bucket/dst"});
  EXPECT_TRUE(h.dialogs.asked.empty());
}

TEST(CloneJobTest, StreamFailuresRemoveTheSpoolFile) {
  ScriptedStore store;
  store.put_object("/bucket/src", pattern(20000, 'q'));
  store.fault("PUT /bucket/refused", [](ServerRequest&, ServerConnection& c) {
    reply(c, "403 Forbidden", "<Error><Code>AccessDenied</Code></Error>");
    c.close_after();
  });
  // Takes the whole upload and then drops the connection with no answer, which gives the client a
  // transport error and no HTTP status.
  store.fault("PUT /bucket/reset", [](ServerRequest& req, ServerConnection& c) {
    c.read_body(req);
    c.reset();
  });
  // A success head whose body breaks off could have been an error document.
  store.fault("PUT /bucket/answer-cut", [](ServerRequest& req, ServerConnection& c) {
    c.read_body(req);
    c.send_all("HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n<?xml version=\"1.0\"?>");
    c.close_after();
  });
  store.fault("PUT /bucket/error-200", [](ServerRequest& req, ServerConnection& c) {
    c.read_body(req);
    reply(c, "200 OK", "<Error><Code>SlowDown</Code></Error>");
  });
  store.fault("GET /bucket/cut", [](ServerRequest&, ServerConnection& c) {
    c.send_all("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(1000, 'c'));
    c.close_after();
  });
  struct Case {
    std::string src;
    std::string dst;
    std::string message;
  };
  // The first four cases fail on the PUT, after the source has been read completely. The last two
  // fail on the GET, one partway through the body and one at the status. The spool file must be
  // gone whichever side fails.
  const Case cases[] = {
      {"/bucket/src", "/bucket/refused", "HTTP 403 on PUT of f"},
      {"/bucket/src", "/bucket/reset", "PUT request failed: "},
      {"/bucket/src", "/bucket/answer-cut", "PUT request failed: "},
      {"/bucket/src", "/bucket/error-200", "HTTP 200 on PUT of f"},
      {"/bucket/cut", "/bucket/x", "GET stream error: "},
      {"/bucket/nothing", "/bucket/x", "HTTP 404 on GET of f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst + " from " + c.src);
    test::JobHarness h;
    run_clone_job({.ops = {S3CloneStream{.src_url = store.url(c.src), .src_headers = {},
                                         .dst_url = store.url(c.dst), .dst_headers = {}, .filename = "f",
                                         .expected_size = 0}},
                   .total_expected_bytes = 0,
                   .result_path = h.result_path(),
                   .delete_sources = true,
                   .silent = false,
                   .src_delete_ops = {}},
                  h.context);
    const std::string message = h.result_file().at("message");
    if (c.message.ends_with(": ")) {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_TRUE(h.temp_leftovers().empty());
    // The copies come before the question, so a failed copy must end the job before anyone is
    // asked about the sources.
    EXPECT_TRUE(h.dialogs.asked.empty());
  }
}

TEST(CloneJobTest, MoveAsksThenDeletesAndCounts) {
  struct Case {
    std::string name;
    bool silent;
    // What the scripted dialog returns. The silent case has false here and still deletes, which
    // shows that the answer is not consulted.
    bool answer;
    // Cancels the job's token while the question is open. The confirmed deletions are still
    // expected to run.
    bool cancel_while_open;
    std::string document;
    std::vector<std::string> deletes;
  };
  // Four deletions count as 2: s1 is removed with 204, and "gone" answers 404, which counts as
  // deleted because nothing is left there. The 403 and the dropped connection do not count, but
  // they neither stop the later deletions nor turn ok to false. Refusing the question does turn ok
  // to false, although the copy itself is done.
  const Case cases[] = {
      {"confirmed", false, true, false,
       R"({"bytes_transferred":0,"files_copied":1,"ok":true,"server_side_copies":1,"sources_deleted":2})",
       {"DELETE /bucket/s1", "DELETE /bucket/gone", "DELETE /bucket/denied", "DELETE /bucket/stall"}},
      {"refused", false, false, false,
       R"({"bytes_transferred":0,"files_copied":1,"message":"move cancelled: source files not deleted",)"
       R"("ok":false,"server_side_copies":1})",
       {}},
      {"cancel pressed while the question is open", false, true, true,
       R"({"bytes_transferred":0,"files_copied":1,"ok":true,"server_side_copies":1,"sources_deleted":2})",
       {"DELETE /bucket/s1", "DELETE /bucket/gone", "DELETE /bucket/denied", "DELETE /bucket/stall"}},
      {"silent", true, false, false,
       R"({"bytes_transferred":0,"files_copied":1,"ok":true,"server_side_copies":1,"sources_deleted":2})",
       {"DELETE /bucket/s1", "DELETE /bucket/gone", "DELETE /bucket/denied", "DELETE /bucket/stall"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStore store;
    store.put_object("/bucket/s1", "one");
    store.fault("DELETE /bucket/denied", [](ServerRequest&, ServerConnection& c2) {
      reply(c2, "403 Forbidden", "<Error/>");
    });
    // A deletion that gets no answer is passed over once the peer goes away.
    store.fault("DELETE /bucket/stall", [](ServerRequest&, ServerConnection& c2) { c2.reset(); });
    test::JobHarness h;
    // The dialog gets the job's token only in the case that cancels during the question.
    h.dialogs = test::AnsweringDialogs(c.answer, c.cancel_while_open ? &h.token : nullptr);
    // The store has no object for "gone", and "denied" and "stall" are answered by the faults
    // above, so only s1 is really there to delete.
    auto del = [&](const std::string& key) {
      return S3DeleteOp{.url = store.url("/bucket/" + key), .headers = {}, .key_display = key};
    };
    run_clone_job({.ops = {S3CloneServer{.url = store.url("/bucket/d1"),
                                         .headers = {{"x-amz-copy-source", "bucket/s1"}},
                                         .filename = "d1"}},
                   .total_expected_bytes = 3,
                   .result_path = h.result_path(),
                   .delete_sources = true,
                   .silent = c.silent,
                   .src_delete_ops = {del("s1"), del("gone"), del("denied"), del("stall")}},
                  h.context);
    EXPECT_EQ(h.result_text(), c.document);
    if (c.silent) {
      EXPECT_TRUE(h.dialogs.asked.empty());
    } else {
      // Asked exactly once. The number in the text is the files copied, here 1, and not the four
      // sources up for deletion.
      EXPECT_EQ(h.dialogs.asked,
                std::vector<std::string>{"Confirm Delete Sources|Successfully copied 1 file(s). Delete the original "
                                         "source files? This cannot be undone."});
    }
    // A request that dies on a reused connection before any answer is sent
    // once more by the client; the deletion is still passed over.
    std::vector<std::string> deletes;
    // Only neighbouring repeats are merged: two "DELETE /bucket/stall" lines in a row count as
    // one, while a deletion repeated later in the list would still show up and fail the
    // comparison.
    for (const auto& line : store.log()) {
      if (line.starts_with("DELETE") && (deletes.empty() || deletes.back() != line)) deletes.push_back(line);
    }
    EXPECT_EQ(deletes, c.deletes);
    EXPECT_EQ(store.object("/bucket/s1").has_value(), c.deletes.empty());
    // A refused move ends with the long pause of a failure. Both the confirmed and the silent
    // moves end with the short one.
    EXPECT_EQ(h.app.sleeps(), waits({1000, c.answer || c.silent ? 600 : 3000}));
    EXPECT_EQ(h.event_names().back(), "copy:done");
  }
}

// A source is listed and the job is silent, so delete_sources being false is all that keeps the
// object. Nothing may reach the server.
TEST(CloneJobTest, WithoutDeleteSourcesNothingIsAskedOrDeleted) {
  ScriptedStore store;
  store.put_object("/bucket/s", "x");
  test::JobHarness h;
  run_clone_job({.ops = {},
                 .total_expected_bytes = 0,
                 .result_path = h.result_path(),
                 .delete_sources = false,
                 .silent = true,
                 .src_delete_ops = {{.url = store.url("/bucket/s"), .headers = {}, .key_display = "s"}}},
                h.context);
  EXPECT_EQ(h.result_text(), R"({"bytes_transferred":0,"files_copied":0,"ok":true,"server_side_copies":0})");
  EXPECT_TRUE(store.log().empty());
  EXPECT_TRUE(h.dialogs.asked.empty());
}

TEST(CloneJobTest, CancellationMidStreamRemovesTheSpoolAndSkipsTheMove) {
  ScriptedStore store;
  store.fault("GET /bucket/slow", [](ServerRequest&, ServerConnection& c) {
    // Sends 30000 of 1000000 bytes and then stalls, which holds the job in the reading half of the
    // stream copy.
    c.send_all("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(30000, 'x'));
    c.stall(test_support::kWaitGuard);  // ends when the client goes
    c.close_after();
  });
  test::JobHarness h;
  std::thread canceller([&] {
    (void)test_support::wait_until([&] { return h.payloads("copy:progress").size() >= 2; });
    // Two progress events are awaited first: one opens the operation, and a second shows that some
    // of the body has arrived.
    h.token.cancel();
  });
  run_clone_job({.ops = {S3CloneStream{.src_url = store.url("/bucket/slow"), .src_headers = {},
                                       .dst_url = store.url("/bucket/d"), .dst_headers = {}, .filename = "d",
                                       .expected_size = 1000000}},
                 .total_expected_bytes = 1000000,
                 .result_path = h.result_path(),
                 .delete_sources = true,
                 .silent = true,
                 .src_delete_ops = {{.url = store.url("/bucket/slow"), .headers = {}, .key_display = "slow"}}},
                h.context);
  canceller.join();
  EXPECT_EQ(h.result_text(), R"({"details":{"message":"cancelled"},"message":"cancelled","ok":false})");
  EXPECT_TRUE(h.temp_leftovers().empty());
  // No PUT, because the source goes to the spool in full before the upload starts, and no DELETE,
  // because a cancelled copy must not lead to the move's deletions even when the job is silent.
  EXPECT_EQ(store.log(), std::vector<std::string>{"GET /bucket/slow"});
}

}  // namespace
}  // namespace tolvo::helper::transfer
