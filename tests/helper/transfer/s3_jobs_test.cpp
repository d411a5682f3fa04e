// The transfer jobs against a real S3-compatible server on loopback, over
// TLS with a CA made for the test, with requests signed by an independent
// signer the way the FileMaker plug-in prepares them. The bed recomputes every
// signature, so a request the job altered on the way would be refused.
#include <gtest/gtest.h>

#include <map>

#include "common/http_client.h"
#include "helper/src/transfer/transfer_jobs.h"
#include "tests/helper/transfer/job_harness.h"
#include "tests/support/s3_test_bed.h"

namespace tolvo::helper::transfer {
namespace {

using records::S3CloneServer;
using records::S3CloneStream;
using records::S3CopyDownload;
using records::S3CopyUpload;

using common::Json;
using test_support::S3TestBed;
using test_support::SignedRequest;
using test_support::SignMode;
using test_support::SignParams;

// Runs the upload, download, copy and clone jobs end to end. Each test has its requests signed
// before the job runs, hands the signed URLs and headers to a job together with a fresh harness,
// and then checks both ends: the result document the job wrote and the objects the bed holds. The
// fixture keeps one bed for the length of a test and points the extra-CA environment variable at
// it, so the jobs accept its certificate unless a test drops that setting. The bed's request log
// serves as a second witness, showing which requests arrived and whether their signatures held.
constexpr const char* kBucket = "media";

class S3JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = S3TestBed::start({.tls = true, .buckets = {kBucket}});
    ASSERT_TRUE(started.has_value()) << started.error().message;
    bed_.emplace(std::move(*started));
    trust_.emplace(common::kExtraCaFileEnv, bed_->ca_file().string());
  }

  // Signs a batch in one call; callers pick results by position, so result n belongs to entry n of
  // params.
  std::vector<SignedRequest> sign(const std::vector<SignParams>& params) {
    auto signed_all = bed_->sign_all(params);
    EXPECT_TRUE(signed_all.has_value()) << signed_all.error().message;
    // On failure the list still has one empty entry per parameter set, so indexing such as [0] or
    // [2 * i + 1] in the callers stays in bounds. The failure is recorded by EXPECT above, since
    // ASSERT cannot be used in a function that returns a value.
    return signed_all ? *signed_all : std::vector<SignedRequest>(params.size());
  }

  // Takes the raw key; the tests never percent-encode what they pass here.
  std::string url(const std::string& key) const { return bed_->virtual_host_url(kBucket, key); }

  // Every request that reached the bed carried a signature it accepted.
  void expect_all_signatures_ok() {
    auto log = bed_->requests();
    ASSERT_TRUE(log.has_value()) << log.error().message;
    // An empty log passes this loop, so the tests that call it also check the stored objects.
    for (const auto& r : *log) EXPECT_EQ(r.signature, "ok") << r.method << " " << r.path << " " << r.reason;
  }

  // Declared before trust_, so it is destroyed after it: the bed outlives the setting that names
  // its CA file.
  std::optional<S3TestBed> bed_;
  std::optional<test::ScopedEnv> trust_;
};

TEST_F(S3JobsTest, UploadAndDownloadKeysThatNeedEncoding) {
  struct Case {
    std::string key;
    SignMode mode;
  };
  // Spaces, a plus, a percent sign and non-ASCII bytes are where encoding a key twice, or not at
  // all, shows up. The last key is split into several literals because a hex escape swallows each
  // hex digit that follows it: without the split, \xAF followed by c would be read as one longer
  // escape.
  const Case cases[] = {
      {"plain/clip.mov", SignMode::kPresigned},
      {"with space/take 1.mov", SignMode::kHeaders},
      {"plus+sign/a+b.bin", SignMode::kPresigned},
      {"per%cent/100%.txt", SignMode::kHeaders},
      {"\xC3\xBCn\xC3\xAF" "c\xC3\xB6" "de/\xE6\x97\xA5\xE6\x9C\xAC.txt", SignMode::kPresigned},
  };
  test::PrivateDir files;
  std::vector<SignParams> params;
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    bodies.push_back(std::string(5000 + i * 3000, static_cast<char>('a' + i)));
    const auto body = files.write("in" + std::to_string(i), bodies.back());
    SignParams put{.method = "PUT", .url = url(cases[i].key), .mode = cases[i].mode};
    // One header-signed PUT signs its payload's digest, which the bed checks.
    if (i == 1) put.payload_file = body;
    params.push_back(put);
    // Each case adds its PUT and then its GET, so case 3 finds them at 6 and 7 below.
    params.push_back({.method = "GET", .url = url(cases[i].key), .mode = cases[i].mode});
  }
  const auto signed_requests = sign(params);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].key);
    const SignedRequest& put = signed_requests[2 * i];
    const SignedRequest& get = signed_requests[2 * i + 1];
    {
      test::JobHarness h;
      run_upload_job({.url = put.url, .headers = put.headers, .body_path = (files / ("in" + std::to_string(i))).string(),
                      .filename = cases[i].key, .file_size = bodies[i].size(), .result_path = h.result_path()},
                     h.context);
      EXPECT_EQ(h.result_file().at("ok"), true) << h.result_text();
      EXPECT_EQ(h.payloads("upload:progress").back().at("bytes_sent"), bodies[i].size());
    }
    // Reading back by the raw key proves that the encoded URL named this object and not one with
    // the escapes left in its name.
    auto stored = bed_->get_object(kBucket, cases[i].key);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_TRUE(*stored == bodies[i]);
    {
      test::JobHarness h;
      const auto dest = h.dir / "out" / "copy.bin";
      // With expected_size 0 the caller gives no useful size, so the total checked below has to
      // come from the response.
      run_download_job({.url = get.url, .headers = get.headers, .destination_path = dest.string(),
                        .filename = cases[i].key, .expected_size = 0, .result_path = h.result_path()},
                       h.context);
      const Json doc = h.result_file();
      EXPECT_EQ(doc.at("ok"), true) << h.result_text();
      EXPECT_EQ(doc.at("size_bytes"), bodies[i].size());
      EXPECT_TRUE(test::read_all(dest) == bodies[i]);
      EXPECT_EQ(h.payloads("upload:progress").back().at("total"), bodies[i].size());
    }
  }
  expect_all_signatures_ok();
}

TEST_F(S3JobsTest, WrongSignatureIsRefusedByThePeer) {
  test::JobHarness h;
  const auto body = h.dir.write("x", "payload");
  // Only the secret differs, so the request is well formed and fails on the signature alone. The
  // element is copied out because the vector is a temporary that ends with this statement.
  const auto put = sign({{.method = "PUT", .url = url("refused.txt"), .mode = SignMode::kHeaders,
                          .secret_key = "not-the-secret"}})[0];
  run_upload_job({.url = put.url, .headers = put.headers, .body_path = body.string(), .filename = "refused.txt",
                  .file_size = 7, .result_path = h.result_path()},
                 h.context);
  const Json doc = h.result_file();
  EXPECT_EQ(doc.at("message"), "HTTP 403 Forbidden");
  EXPECT_EQ(doc.at("details").at("status_code"), 403);
  EXPECT_NE(doc.at("details").at("response_body_preview").get<std::string>().find("SignatureDoesNotMatch"),
            std::string::npos);
  EXPECT_FALSE(bed_->get_object(kBucket, "refused.txt").has_value());
  // The secret never reaches the log; the signed header is redacted there.
  const std::string log = test::read_all(h.log_path());
  // The two checks need each other: the first would also pass if the header were missing from the
  // log, and the second shows that it was logged in masked form.
  EXPECT_EQ(log.find("Signature="), std::string::npos);
  EXPECT_NE(log.find("[redacted]"), std::string::npos);
}

TEST_F(S3JobsTest, PeersAreVerified) {
  ASSERT_TRUE(bed_->put_object(kBucket, "k", "v").has_value());
  const auto get = sign({{.method = "GET", .url = url("k")}})[0];
  trust_.reset();  // no extra CA: the bed's certificate is not trusted
  test::ScopedEnv no_extra(common::kExtraCaFileEnv, "");
  test::JobHarness h;
  run_download_job({.url = get.url, .headers = get.headers, .destination_path = (h.dir / "k").string(),
                    .filename = "k", .expected_size = 1, .result_path = h.result_path()},
                   h.context);
  const Json details = h.result_file().at("details");
  EXPECT_EQ(details.at("message").get<std::string>().rfind("HTTP request failed: ", 0), 0u) << details;
  EXPECT_EQ(details.at("connect"), true);
  EXPECT_FALSE(std::filesystem::exists(h.dir / "k"));
  auto log = bed_->requests();
  ASSERT_TRUE(log.has_value());
  // The handshake fails before HTTP begins, so the signed URL is never sent to the unverified
  // peer. The check also counts on put_object leaving no entry in this log.
  EXPECT_TRUE(log->empty());
}

TEST_F(S3JobsTest, CopyBatchBothWays) {
  test::JobHarness h;
  const std::string up(20000, 'u');
  const std::string down(30000, 'd');
  ASSERT_TRUE(bed_->put_object(kBucket, "remote file.bin", down).has_value());
  const auto local = h.dir.write("local.bin", up);
  const auto s = sign({{.method = "PUT", .url = url("uploaded file.bin"), .mode = SignMode::kHeaders},
                       {.method = "GET", .url = url("remote file.bin"), .mode = SignMode::kPresigned}});
  const auto dest = h.dir / "downloads" / "remote file.bin";
  run_copy_job({.ops = {S3CopyUpload{.local_path = local.string(), .url = s[0].url, .headers = s[0].headers,
                                     .filename = "uploaded file.bin", .file_size = up.size()},
                        S3CopyDownload{.url = s[1].url, .headers = s[1].headers, .local_path = dest.string(),
                                       .filename = "remote file.bin", .expected_size = down.size()}},
                .total_expected_bytes = up.size() + down.size(),
                .result_path = h.result_path()},
               h.context);
  // The text is compared whole, so an added field breaks it too: 20000 bytes up and 30000 down
  // give 50000 for two files.
  EXPECT_EQ(h.result_text(), R"({"bytes_transferred":50000,"files_copied":2,"ok":true})");
  EXPECT_TRUE(bed_->get_object(kBucket, "uploaded file.bin") == up);
  EXPECT_TRUE(test::read_all(dest) == down);
  expect_all_signatures_ok();
}

TEST_F(S3JobsTest, MoveCopiesOnTheServerAndThroughTheHelperThenDeletesSources) {
  ASSERT_TRUE(bed_->put_object(kBucket, "src/a b.txt", "server copied").has_value());
  ASSERT_TRUE(bed_->put_object(kBucket, "src/c+d.txt", std::string(40000, 's')).has_value());
  // Six requests in the order the job gets them: the server-side copy, the GET and PUT of the
  // streamed copy, then three deletes. The copy source is a signed header with an encoded key, so
  // the job has to send it unchanged.
  const auto s = sign({
      {.method = "PUT",
       .url = url("dst/a b.txt"),
       .mode = SignMode::kHeaders,
       .headers = {{"x-amz-copy-source", std::string(kBucket) + "/" + S3TestBed::encode_key("src/a b.txt")}}},
      {.method = "GET", .url = url("src/c+d.txt"), .mode = SignMode::kPresigned},
      {.method = "PUT", .url = url("dst/c+d.txt"), .mode = SignMode::kPresigned},
      {.method = "DELETE", .url = url("src/a b.txt"), .mode = SignMode::kHeaders},
      {.method = "DELETE", .url = url("src/c+d.txt"), .mode = SignMode::kPresigned},
      {.method = "DELETE", .url = url("src/never-there"), .mode = SignMode::kPresigned},
  });
  test::JobHarness h;
  // The total is 13 bytes for the text "server copied" plus 40000 for the streamed object. Only
  // the streamed bytes count as transferred in the result, because the other copy never passes
  // through the helper.
  run_clone_job({.ops = {S3CloneServer{.url = s[0].url, .headers = s[0].headers, .filename = "a b.txt"},
                         S3CloneStream{.src_url = s[1].url, .src_headers = s[1].headers, .dst_url = s[2].url,
                                       .dst_headers = s[2].headers, .filename = "c+d.txt", .expected_size = 40000}},
                 .total_expected_bytes = 40013,
                 .result_path = h.result_path(),
                 .delete_sources = true,
                 .silent = false,
                 .src_delete_ops = {{.url = s[3].url, .headers = s[3].headers, .key_display = "a b.txt"},
                                    {.url = s[4].url, .headers = s[4].headers, .key_display = "c+d.txt"},
                                    {.url = s[5].url, .headers = s[5].headers, .key_display = "gone"}}},
                h.context);
  // S3 answers a DELETE of a missing key 204 as well: three deletions count.
  EXPECT_EQ(h.result_text(),
            R"({"bytes_transferred":40000,"files_copied":2,"ok":true,"server_side_copies":1,"sources_deleted":3})");
  EXPECT_EQ(bed_->get_object(kBucket, "dst/a b.txt"), "server copied");
  EXPECT_TRUE(bed_->get_object(kBucket, "dst/c+d.txt") == std::string(40000, 's'));
  EXPECT_FALSE(bed_->get_object(kBucket, "src/a b.txt").has_value());
  EXPECT_FALSE(bed_->get_object(kBucket, "src/c+d.txt").has_value());
  EXPECT_EQ(h.dialogs.asked.size(), 1u);
  EXPECT_TRUE(h.temp_leftovers().empty());
  expect_all_signatures_ok();
}

// Storage may answer 200 and still not have made the copy. Only a confirmed
// copy counts, so neither a move nor a copy reports success and a move
// deletes no source.
TEST_F(S3JobsTest, CopiesNotConfirmedByTheAnswerKeepTheirSources) {
  using test_support::FaultAction;
  struct Case {
    std::string name;
    bool server;  // server-side copy, else streamed through the helper
    test_support::FaultRule answer;
    std::string message;
  };
  // Every answer has status 200, so the status alone cannot settle success. An empty body is a
  // failure only for the server-side copy, whose proper answer is a result document; a plain PUT
  // normally succeeds with an empty body, so there is no such row for the streamed copy.
  const Case cases[] = {
      {"server copy answered with an error document",
       true,
       {.method = "PUT",
        .action = FaultAction::kError200,
        .code = "InternalError",
        .message = "We encountered an internal error. Please try again."},
       "HTTP 200 on server-side copy of copy.txt"},
      {"server copy answered with an empty body",
       true,
       {.method = "PUT", .action = FaultAction::kRespond, .status = 200, .body = ""},
       "HTTP 200 on server-side copy of copy.txt"},
      {"stream copy whose PUT is answered with an error document",
       false,
       {.method = "PUT",
        .action = FaultAction::kError200,
        .code = "InternalError",
        .message = "We encountered an internal error. Please try again."},
       "HTTP 200 on PUT of copy.txt"},
  };
  for (const auto& c : cases) {
    // Three answers, each as a move and as a copy, make six runs on one bed, so faults, the
    // request log and the source object are set up anew each time.
    for (const bool move : {true, false}) {
      SCOPED_TRACE(c.name + (move ? " (move)" : " (copy)"));
      ASSERT_TRUE(bed_->clear_faults().has_value());
      ASSERT_TRUE(bed_->clear_requests().has_value());
      ASSERT_TRUE(bed_->put_object(kBucket, "keep.txt", "precious").has_value());
      const auto s = sign({{.method = "PUT",
                            .url = url("copy.txt"),
                            .mode = SignMode::kHeaders,
                            .headers = {{"x-amz-copy-source", std::string(kBucket) + "/keep.txt"}}},
                           {.method = "GET", .url = url("keep.txt"), .mode = SignMode::kPresigned},
                           {.method = "PUT", .url = url("copy.txt"), .mode = SignMode::kPresigned},
                           {.method = "DELETE", .url = url("keep.txt"), .mode = SignMode::kHeaders}});
      test_support::FaultRule answer = c.answer;
      // Limits the fault to the destination, so the GET of keep.txt is answered normally.
      answer.path = "copy.txt";
      ASSERT_TRUE(bed_->add_fault(answer).has_value());
      records::S3CloneOp op =
          c.server ? records::S3CloneOp(S3CloneServer{.url = s[0].url, .headers = s[0].headers, .filename = "copy.txt"})
                   : records::S3CloneOp(S3CloneStream{.src_url = s[1].url,
                                                      .src_headers = s[1].headers,
                                                      .dst_url = s[2].url,
                                                      .dst_headers = s[2].headers,
                                                      .filename = "copy.txt",
                                                      .expected_size = 8});
      test::JobHarness h;
      // The delete request is passed in both modes, so delete_sources is the one difference
      // between a move and a copy here.
      run_clone_job({.ops = {op},
                     .total_expected_bytes = 8,
                     .result_path = h.result_path(),
                     .delete_sources = move,
                     .silent = true,
                     .src_delete_ops = {{.url = s[3].url, .headers = s[3].headers, .key_display = "keep.txt"}}},
                    h.context);
      const Json doc = h.result_file();
      EXPECT_EQ(doc.at("ok"), false) << doc;
      EXPECT_EQ(doc.at("message"), c.message);
      // Compares two booleans: the preview must hold the error code when an error document was
      // sent and must lack it when the body was empty.
      EXPECT_EQ(
          doc.at("details").at("response_body_preview").get<std::string>().find("InternalError") != std::string::npos,
          c.answer.action == FaultAction::kError200)
          << doc;
      // The field is left out, not set to 0, when the copy fails.
      EXPECT_FALSE(doc.contains("sources_deleted"));
      EXPECT_EQ(bed_->get_object(kBucket, "keep.txt"), "precious");
      EXPECT_FALSE(bed_->get_object(kBucket, "copy.txt").has_value());
      EXPECT_TRUE(h.temp_leftovers().empty());
      auto log = bed_->requests();
      ASSERT_TRUE(log.has_value());
      // Stronger than finding keep.txt intact: no delete was even attempted.
      for (const auto& r : *log) EXPECT_NE(r.method, "DELETE");
    }
  }
}

}  // namespace
}  // namespace tolvo::helper::transfer
