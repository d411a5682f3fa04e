// The test bed must be trustworthy before other suites lean on it: a correct
// signature passes in every form the product sends, a wrong one never reaches
// storage, and each fault does what its name says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/fault_server.h"
#include "tests/support/http_call.h"
#include "tests/support/own_process.h"
#include "tests/support/result_matchers.h"
#include "tests/support/s3_test_bed.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/waiting.h"

namespace tolvo::test_support {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

constexpr char kBucket[] = "bkt";

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string amz_date_hours_ago(int hours) {
  const std::time_t t = std::time(nullptr) - hours * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

HeaderList to_list(const std::map<std::string, std::string>& headers) {
  return HeaderList(headers.begin(), headers.end());
}

S3TestBed start_bed(S3TestBedOptions options = {.buckets = {kBucket}}) {
  auto bed = S3TestBed::start(options);
  if (!bed) {
    ADD_FAILURE() << bed.error().message;
    std::abort();
  }
  return std::move(*bed);
}

// Sends a signed request the way the helper does: URL and headers as given.
HttpReply send(const S3TestBed& bed, const std::string& method, const SignedRequest& request, std::string body = {},
               std::chrono::milliseconds timeout = kWaitGuard) {
  auto reply = http_call({.method = method,
                          .url = request.url,
                          .headers = to_list(request.headers),
                          .body = std::move(body),
                          .ca_file = bed.ca_file(),
                          .timeout = timeout});
  EXPECT_TRUE(reply) << reply.error().message;
  return reply ? *reply : HttpReply{};
}

TEST(S3TestBed, AcceptsCorrectSignaturesInEveryFormTheProductSends) {
  S3TestBed bed = start_bed();
  TempDir dir;
  const std::vector<std::string> keys = {"plain.txt", "dir/a b+c%d~\xC3\xA9 \xC3\xBC.txt"};
  enum class Style { kVirtualS3, kVirtualShort, kPath };
  struct Form {
    const char* name;
    SignMode mode;
    bool body_digest;
  };
  const Form forms[] = {{"presigned", SignMode::kPresigned, false},
                        {"headers-unsigned-payload", SignMode::kHeaders, false},
                        {"headers-body-digest", SignMode::kHeaders, true}};

  struct Case {
    std::string label, url, body;
  };
  std::vector<Case> cases;
  std::vector<SignParams> all_params;
  for (const auto& key : keys) {
    for (Style style : {Style::kVirtualS3, Style::kVirtualShort, Style::kPath}) {
      for (const Form& form : forms) {
        std::string url;
        switch (style) {
          case Style::kVirtualS3:
            url = bed.virtual_host_url(kBucket, key);
            break;
          case Style::kVirtualShort:
            url = "https://" + std::string(kBucket) + ".localhost:" + std::to_string(bed.port()) +
                  "/" + S3TestBed::encode_key(key);
            break;
          case Style::kPath:
            url = bed.path_style_url(kBucket, key);
            break;
        }
        Case c{std::string(form.name) + " " + url, url, "body of " + url + " " + form.name};
        auto body_file = dir.write("body" + std::to_string(cases.size()), c.body);
        ASSERT_TRUE(body_file);
        SignParams put{.method = "PUT",
                       .url = url,
                       .mode = form.mode,
                       .headers = {{"Content-Type", "text/plain"}}};
        if (form.body_digest) put.payload_file = *body_file;
        SignParams get{.method = "GET", .url = url, .mode = form.mode};
        all_params.push_back(put);
        all_params.push_back(get);
        cases.push_back(std::move(c));
      }
    }
  }
  auto signed_requests = bed.sign_all(all_params);
  ASSERT_TRUE(signed_requests) << signed_requests.error().message;

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    HttpReply put = send(bed, "PUT", (*signed_requests)[2 * i], cases[i].body);
    EXPECT_EQ(put.status, 200) << put.body;
    HttpReply get = send(bed, "GET", (*signed_requests)[2 * i + 1]);
    EXPECT_EQ(get.status, 200) << get.body;
    EXPECT_EQ(get.body, cases[i].body);
  }

  auto log = bed.requests();
  ASSERT_TRUE(log) << log.error().message;
  ASSERT_EQ(log->size(), 2 * cases.size());
  for (const auto& r : *log) {
    SCOPED_TRACE(r.method + " " + r.host + r.path);
    EXPECT_EQ(r.signature, "ok") << r.reason;
    EXPECT_EQ(r.bucket, kBucket);
    EXPECT_THAT(keys, ::testing::Contains(r.key));
  }
  auto info = bed.head_object(kBucket, keys[1]);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->content_type, "text/plain");
}

// The storage calls beyond PUT and GET: listing queries, multipart upload with
// its empty-valued "uploads" pair, and server-side copy by header.
TEST(S3TestBed, AcceptsListingMultipartAndCopyRequests) {
  S3TestBed bed = start_bed();
  TempDir dir;
  const std::string key = "big dir/m\xC3\xBClti part.bin";
  const std::string part1 = pattern_bytes(5u << 20);
  const std::string part2 = "tail";
  auto part1_file = dir.write("p1", part1);
  auto part2_file = dir.write("p2", part2);
  ASSERT_TRUE(part1_file && part2_file);

  auto initiate = bed.sign({.method = "POST",
                            .url = bed.virtual_host_url(kBucket, key) + "?uploads=",
                            .mode = SignMode::kHeaders,
                            .headers = {{"Content-Type", "application/octet-stream"}}});
  ASSERT_TRUE(initiate) << initiate.error().message;
  HttpReply started = send(bed, "POST", *initiate);
  ASSERT_EQ(started.status, 200) << started.body;
  const auto open = started.body.find("<UploadId>");
  const auto close = started.body.find("</UploadId>");
  ASSERT_NE(open, std::string::npos);
  const std::string upload_id = started.body.substr(open + 10, close - open - 10);

  const std::string base = bed.virtual_host_url(kBucket, key);
  auto parts =
      bed.sign_all({{.method = "PUT",
                     .url = base + "?partNumber=1&uploadId=" + upload_id,
                     .mode = SignMode::kHeaders,
                     .payload_file = *part1_file},
                    {.method = "PUT", .url = base + "?partNumber=2&uploadId=" + upload_id}});
  ASSERT_TRUE(parts) << parts.error().message;
  HttpReply put1 = send(bed, "PUT", (*parts)[0], part1);
  HttpReply put2 = send(bed, "PUT", (*parts)[1], part2);
  ASSERT_EQ(put1.status, 200) << put1.body;
  ASSERT_EQ(put2.status, 200) << put2.body;
  const std::string complete_xml =
      "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" +
      put1.header("etag").value_or("") + "</ETag></Part><Part><PartNumber>2</PartNumber><ETag>" +
      put2.header("etag").value_or("") + "</ETag></Part></CompleteMultipartUpload>";
  auto complete_file = dir.write("complete.xml", complete_xml);
  ASSERT_TRUE(complete_file);

  const std::string copy_source = "/" + std::string(kBucket) + "/" + S3TestBed::encode_key(key);
  auto rest = bed.sign_all(
      {{.method = "POST",
        .url = base + "?uploadId=" + upload_id,
        .mode = SignMode::kHeaders,
        .headers = {{"Content-Type", "application/xml"}},
        .payload_file = *complete_file},
       {.method = "PUT",
        .url = bed.virtual_host_url(kBucket, "copies/by header.bin"),
        .mode = SignMode::kHeaders,
        .headers = {{"x-amz-copy-source", copy_source}}},
       {.method = "PUT",
        .url = bed.virtual_host_url(kBucket, "copies/presigned.bin"),
        .headers = {{"x-amz-copy-source", copy_source}}},
       {.method = "GET",
        .url = bed.virtual_host_url(kBucket, "") +
               "?list-type=2&delimiter=%2F&prefix=" + S3TestBed::encode_key("big dir") + "%2F",
        .mode = SignMode::kHeaders}});
  ASSERT_TRUE(rest) << rest.error().message;
  HttpReply completed = send(bed, "POST", (*rest)[0], complete_xml);
  EXPECT_EQ(completed.status, 200) << completed.body;
  EXPECT_EQ(send(bed, "PUT", (*rest)[1]).status, 200);
  EXPECT_EQ(send(bed, "PUT", (*rest)[2]).status, 200);
  HttpReply listing = send(bed, "GET", (*rest)[3]);
  EXPECT_EQ(listing.status, 200);
  EXPECT_THAT(listing.body, HasSubstr("<Key>big dir/m\xC3\xBClti part.bin</Key>"));

  // The bed assembles completed uploads itself; the object is the parts in
  // order, under S3's ETag for two parts.
  auto whole = bed.get_object(kBucket, key);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_TRUE(*whole == part1 + part2) << "the completed object differs from its parts";
  auto whole_info = bed.head_object(kBucket, key);
  ASSERT_TRUE(whole_info) << whole_info.error().message;
  EXPECT_THAT(whole_info->etag, EndsWith("-2\""));

  for (const char* copy : {"copies/by header.bin", "copies/presigned.bin"}) {
    auto info = bed.head_object(kBucket, copy);
    ASSERT_TRUE(info) << copy << ": " << info.error().message;
    EXPECT_EQ(info->size, part1.size() + part2.size());
  }
  auto log = bed.requests();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->size(), 7u);
  for (const auto& r : *log)
    EXPECT_EQ(r.signature, "ok") << r.method << " " << r.path << "?" << r.query;
}

// One multipart upload, completed with the given list of parts, on one bed.
struct CompletionCase {
  const char* name;
  const char* algorithm;  // x-amz-checksum-algorithm; "" for none
  const char* type;       // x-amz-checksum-type; "" for the algorithm's default
  std::vector<std::size_t> part_sizes;
  std::vector<int> listed;  // part numbers as the completion lists them; negative: with a wrong ETag
  const char* error;        // the code expected, "" for none
};

// What a client can see of one completion: the answer, then the object as
// HEAD, GetObjectAttributes and GET show it. Request ids, dates and upload
// ids are left out: they differ from bed to bed.
struct CompletionSeen {
  long status = 0;
  std::string answer;
  std::string head;
  std::string attributes;
  std::string object;

  bool operator==(const CompletionSeen&) const = default;
  [[nodiscard]] std::string text() const {
    return std::to_string(status) + " " + answer + "\n" + head + attributes + "\n" + std::to_string(object.size()) +
           " bytes, SHA-256 " + sha256_hex(object) + "\n";
  }
};

std::string part_bytes(int number, std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2654435761u * static_cast<std::uint32_t>(number);
  for (auto& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

std::string without_ids(std::string xml) {
  static const std::regex kIds("<(RequestId|HostId|UploadId)>[^<]*</\\1>");
  return std::regex_replace(xml, kIds, "");
}

// Straight to moto through the bed's set-up door: what is compared is moto's
// work, not the front's.
HttpReply to_moto(const S3TestBed& bed, const std::string& method, const std::string& target, HeaderList headers = {},
                  std::string body = {}) {
  auto reply = http_call({.method = method,
                          .url = bed.endpoint() + "/__control/s3/" + kBucket + "/" + target,
                          .headers = std::move(headers),
                          .body = std::move(body),
                          .ca_file = bed.ca_file(),
                          .timeout = kWaitGuard});
  EXPECT_TRUE(reply && reply->ok()) << method << " " << target;
  return reply ? *reply : HttpReply{};
}

std::string completion_xml(const std::vector<int>& listed, const std::vector<std::string>& etags) {
  std::string xml = "<CompleteMultipartUpload>";
  for (int n : listed) {
    const auto number = static_cast<std::size_t>(std::abs(n));
    const std::string etag = number <= etags.size() ? etags[number - 1] : "\"0123456789abcdef0123456789abcdef\"";
    xml += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" +
           (n < 0 ? "\"ffffffffffffffffffffffffffffffff\"" : etag) + "</ETag></Part>";
  }
  return xml + "</CompleteMultipartUpload>";
}

CompletionSeen seen_after_completion(const S3TestBed& bed, const std::string& key, const std::string& upload_id,
                                     const std::string& document) {
  CompletionSeen seen;
  HttpReply done = to_moto(bed, "POST", key + "?uploadId=" + upload_id, {}, document);
  seen.status = done.status;
  seen.answer = without_ids(done.body);
  if (done.status != 200) return seen;
  HttpReply head = to_moto(bed, "HEAD", key, {{"x-amz-checksum-mode", "ENABLED"}});
  for (const auto& [name, value] : head.headers) {
    if (name == "etag" || name == "content-length" || name.starts_with("x-amz-checksum") ||
        name == "x-amz-sdk-checksum-algorithm") {
      seen.head += name + ": " + value + "\n";
    }
  }
  seen.attributes = without_ids(
      to_moto(bed, "GET", key + "?attributes", {{"x-amz-object-attributes", "ETag,Checksum,ObjectParts,ObjectSize"}})
          .body);
  seen.object = to_moto(bed, "GET", key).body;
  return seen;
}

// The completion as listed, then (when that was refused) again with every
// part in order: a refusal must leave the upload as it was.
std::pair<CompletionSeen, CompletionSeen> complete_on(const S3TestBed& bed, const CompletionCase& c,
                                                      const std::string& key) {
  HeaderList create;
  if (*c.algorithm) create.emplace_back("x-amz-checksum-algorithm", c.algorithm);
  if (*c.type) create.emplace_back("x-amz-checksum-type", c.type);
  HttpReply started = to_moto(bed, "POST", key + "?uploads", create);
  std::smatch id;
  if (!std::regex_search(started.body, id, std::regex("<UploadId>([^<]+)</UploadId>"))) {
    ADD_FAILURE() << "no upload id in " << started.body;
    return {};
  }
  const std::string upload_id = id[1];
  std::vector<std::string> etags;
  std::vector<int> in_order;
  for (std::size_t i = 0; i < c.part_sizes.size(); ++i) {
    const int number = static_cast<int>(i + 1);
    HttpReply part = to_moto(bed, "PUT", key + "?partNumber=" + std::to_string(number) + "&uploadId=" + upload_id, {},
                             part_bytes(number, c.part_sizes[i]));
    EXPECT_EQ(part.status, 200) << part.body;
    etags.push_back(part.header("etag").value_or(""));
    in_order.push_back(number);
  }
  CompletionSeen first = seen_after_completion(bed, key, upload_id, completion_xml(c.listed, etags));
  CompletionSeen again;
  if (first.status != 200) again = seen_after_completion(bed, key, upload_id, completion_xml(in_order, etags));
  return {first, again};
}

// The bed has moto assemble a completed upload its own leaner way; clients
// must not be able to tell: the same object, ETag, checksum and refusals as
// moto's own completion gives for the same upload.
TEST(S3TestBed, OurMultipartCompletionAnswersAsMotosOwn) {
  // The smallest part but the last, as moto reads it at start-up (both
  // completions check against it): 64 KiB instead of 5 MiB keeps the cases
  // to little data.
  constexpr std::size_t kMin = 64u << 10;
  ScopedEnv min_part("S3_UPLOAD_PART_MIN_SIZE", std::to_string(kMin));
  S3TestBed ours = start_bed();
  S3TestBed motos = start_bed({.buckets = {kBucket}, .moto_completion = true});
  ASSERT_EQ(ours.multipart_completion(), "ours")
      << "moto " << ours.moto_version() << " is not the one the bed's completion was written for; compare them and "
      << "update the digests in s3bed/moto_child.py";
  ASSERT_EQ(motos.multipart_completion(), "moto");

  const CompletionCase cases[] = {
      {"no checksum", "", "", {kMin, 1000}, {1, 2}, ""},
      {"CRC32, one per part", "CRC32", "", {kMin, 1000}, {1, 2}, ""},
      {"CRC32 of the whole object", "CRC32", "FULL_OBJECT", {kMin, 1000}, {1, 2}, ""},
      {"SHA1", "SHA1", "", {kMin, 1000}, {1, 2}, ""},
      {"SHA256", "SHA256", "", {kMin, 1000}, {1, 2}, ""},
      {"SHA256 composite, parts listed out of order", "SHA256", "COMPOSITE", {kMin, kMin, 1000}, {2, 1, 3}, ""},
      {"CRC32 whole, a part listed twice", "CRC32", "FULL_OBJECT", {kMin, 1000}, {1, 1, 2}, ""},
      {"one part only", "SHA1", "", {1000}, {1}, ""},
      {"a part never uploaded", "CRC32", "", {kMin, 1000}, {1, 3}, "InvalidPart"},
      {"a wrong ETag", "SHA256", "", {kMin, 1000}, {1, -2}, "InvalidPart"},
      {"a small part before the last", "CRC32", "", {1000, 1000}, {1, 2}, "EntityTooSmall"},
      {"a small part, then a wrong ETag", "", "", {1000, 1000}, {1, -2}, "InvalidPart"},
      {"no part listed", "SHA1", "", {kMin, 1000}, {}, "MalformedXML"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "completion/" + std::to_string(++n) + ".bin";
    const auto [ours_first, ours_again] = complete_on(ours, c, key);
    const auto [motos_first, motos_again] = complete_on(motos, c, key);
    EXPECT_TRUE(ours_first == motos_first) << "ours:\n" << ours_first.text() << "moto's:\n" << motos_first.text();
    EXPECT_TRUE(ours_again == motos_again) << "completed again in order, ours:\n"
                                           << ours_again.text() << "moto's:\n"
                                           << motos_again.text();

    // Not two empty answers agreeing: what was asked for is there.
    if (*c.error) {
      EXPECT_THAT(ours_first.answer, HasSubstr(std::string("<Code>") + c.error + "</Code>"));
      continue;
    }
    EXPECT_EQ(ours_first.status, 200) << ours_first.answer;
    std::string expected;
    for (int part : c.listed) expected += part_bytes(part, c.part_sizes[static_cast<std::size_t>(part - 1)]);
    EXPECT_TRUE(ours_first.object == expected) << "the object is not its parts as listed";
    EXPECT_THAT(ours_first.head, HasSubstr("-" + std::to_string(c.listed.size()) + "\""));
    if (*c.algorithm) {
      std::string header = std::string("x-amz-checksum-") + c.algorithm + ": ";
      std::transform(header.begin(), header.end(), header.begin(), [](unsigned char ch) { return std::tolower(ch); });
      EXPECT_THAT(ours_first.head, HasSubstr(header));
    }
  }
}

// Benches clear what their runs leave behind: an upload begun and never
// completed is listed under its key, however spelled, and aborting it takes
// its parts away.
TEST(S3TestBed, ListsAndAbortsUnfinishedUploads) {
  S3TestBed bed = start_bed();
  const std::string key = "left/a&b <c>.bin";
  const std::string target = S3TestBed::encode_key(key);
  HttpReply started = to_moto(bed, "POST", target + "?uploads");
  std::smatch id;
  ASSERT_TRUE(std::regex_search(started.body, id, std::regex("<UploadId>([^<]+)</UploadId>"))) << started.body;
  const std::string upload_id = id[1];
  ASSERT_EQ(to_moto(bed, "PUT", target + "?partNumber=1&uploadId=" + upload_id, {}, "part").status, 200);

  auto uploads = bed.list_uploads(kBucket);
  ASSERT_TRUE(uploads) << uploads.error().message;
  ASSERT_EQ(uploads->size(), 1u);
  EXPECT_EQ(uploads->front().key, key);
  EXPECT_EQ(uploads->front().upload_id, upload_id);

  ASSERT_TRUE(bed.abort_upload(kBucket, uploads->front()));
  auto after = bed.list_uploads(kBucket);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(after->empty());
  EXPECT_EQ(to_moto(bed, "GET", target + "?uploadId=" + upload_id).status, 404) << "its parts are still there";
  EXPECT_TRUE(bed.abort_upload(kBucket, uploads->front())) << "an upload already gone is no error";
}

// The judge itself is anchored to AWS's published S3 examples, not only to
// agreeing with the signer it shares a library with.
TEST(S3TestBed, JudgesThePublishedAwsExamplesAsAwsDoes) {
  S3TestBed bed = start_bed({.buckets = {kBucket},
                             .access_key = "AKIAIOSFODNN7EXAMPLE",
                             .secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"});
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string header_auth =
      "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
      "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
      "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41";
  const std::string presigned_query =
      "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
      "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
      "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
      "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404";
  struct Case {
    const char* name;
    std::string query;
    HeaderList headers;
    const char* verdict;
  };
  const HeaderList example_headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                                      {"Range", "bytes=0-9"},
                                      {"x-amz-content-sha256", empty_sha},
                                      {"x-amz-date", "20130524T000000Z"},
                                      {"Authorization", header_auth}};
  HeaderList tampered = example_headers;
  tampered[1].second = "bytes=0-8";
  const std::vector<Case> cases = {
      {"header-signed GET", "", example_headers, "ok"},
      {"header-signed GET, other range", "", tampered, "bad"},
      // Right signature, but the URL expired in 2013.
      {"presigned GET", presigned_query, {{"Host", "examplebucket.s3.amazonaws.com"}}, "expired"},
      {"presigned GET, other host",
       presigned_query,
       {{"Host", "otherbucket.s3.amazonaws.com"}},
       "bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(bed.clear_requests());
    auto reply = http_call({.url = bed.endpoint() + "/test.txt" + c.query,
                            .headers = c.headers,
                            .ca_file = bed.ca_file()});
    ASSERT_TRUE(reply);
    auto log = bed.requests();
    ASSERT_TRUE(log);
    ASSERT_EQ(log->size(), 1u);
    EXPECT_EQ(log->front().signature, c.verdict) << log->front().reason;
  }
}

TEST(S3TestBed, RefusesWrongSignaturesAndNeverStoresTheirBodies) {
  S3TestBed bed = start_bed();
  TempDir dir;
  const std::string body = "must never be stored";
  auto other_body = dir.write("other", "different content");
  ASSERT_TRUE(other_body);

  struct Case {
    const char* name;
    SignParams params;
    std::string send_key;  // empty: the signed URL as it is
    int status;
    const char* code;
    const char* logged;
  };
  const std::string key = "secret/x y.txt";
  const std::string url = bed.virtual_host_url(kBucket, key);
  const std::vector<Case> cases = {
      {"wrong secret, presigned",
       {.method = "PUT", .url = url, .secret_key = "not-the-secret"},
       "",
       403,
       "SignatureDoesNotMatch",
       "bad"},
      {"wrong secret, header-signed",
       {.method = "PUT", .url = url, .mode = SignMode::kHeaders, .secret_key = "not-the-secret"},
       "",
       403,
       "SignatureDoesNotMatch",
       "bad"},
      {"wrong region",
       {.method = "PUT", .url = url, .region = "eu-west-3"},
       "",
       403,
       "SignatureDoesNotMatch",
       "bad"},
      {"unknown access key",
       {.method = "PUT", .url = url, .access_key = "AKIAUNKNOWN"},
       "",
       403,
       "InvalidAccessKeyId",
       "bad"},
      {"signed for another key",
       {.method = "PUT", .url = bed.virtual_host_url(kBucket, "secret/other.txt")},
       bed.virtual_host_url(kBucket, key),
       403,
       "SignatureDoesNotMatch",
       "bad"},
      {"signed for another method",
       {.method = "GET", .url = url},
       "",
       403,
       "SignatureDoesNotMatch",
       "bad"},
      {"body differs from the signed digest",
       {.method = "PUT", .url = url, .mode = SignMode::kHeaders, .payload_file = *other_body},
       "",
       400,
       "XAmzContentSHA256Mismatch",
       "ok"},
      {"expired presigned URL",
       {.method = "PUT", .url = url, .expires_seconds = 60, .amz_date = amz_date_hours_ago(2)},
       "",
       403,
       "AccessDenied",
       "expired"},
  };
  std::vector<SignParams> all_params;
  for (const auto& c : cases) all_params.push_back(c.params);
  auto signed_requests = bed.sign_all(all_params);
  ASSERT_TRUE(signed_requests) << signed_requests.error().message;

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(bed.clear_requests());
    SignedRequest request = (*signed_requests)[i];
    if (!cases[i].send_key.empty()) {
      // Keep the signature, change the object.
      request.url = cases[i].send_key + request.url.substr(request.url.find('?'));
    }
    HttpReply reply = send(bed, "PUT", request, body);
    EXPECT_EQ(reply.status, cases[i].status);
    EXPECT_THAT(reply.body, HasSubstr(std::string("<Code>") + cases[i].code + "</Code>"));
    auto log = bed.requests();
    ASSERT_TRUE(log);
    ASSERT_EQ(log->size(), 1u);
    EXPECT_EQ(log->front().signature, cases[i].logged);
    EXPECT_EQ(log->front().status, cases[i].status);
    auto stored = bed.head_object(kBucket, key);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().code, common::Code::kNotFound);
  }

  // An unsigned request is refused too.
  auto plain = http_call({.url = url, .ca_file = bed.ca_file()});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 403);
  EXPECT_THAT(plain->body, HasSubstr("<Code>AccessDenied</Code>"));
}

TEST(S3TestBed, FaultsBendTheAnswerOnceUnlessPersistent) {
  S3TestBed bed = start_bed();
  const std::string content = pattern_bytes(64 * 1024);
  ASSERT_TRUE(bed.put_object(kBucket, "media/clip.bin", content));
  auto get = bed.sign({.method = "GET", .url = bed.virtual_host_url(kBucket, "media/clip.bin")});
  ASSERT_TRUE(get) << get.error().message;
  const std::string path = exact_path("/bkt/media/clip.bin");

  struct Case {
    const char* name;
    FaultRule rule;
    std::chrono::milliseconds timeout;
    long status;           // status line seen by the client (0: none)
    bool complete;         // the exchange ended cleanly
    std::string body;      // expected body when complete; prefix length otherwise
    std::size_t received;  // bytes received when not complete (npos: any)
  };
  const auto npos = std::string::npos;
  const std::chrono::milliseconds normal = kWaitGuard;
  const std::vector<Case> cases = {
      {"fixed status and body",
       {.path = path,
        .action = FaultAction::kRespond,
        .status = 503,
        .body = "<Error><Code>SlowDown</Code></Error>"},
       normal,
       503,
       true,
       "<Error><Code>SlowDown</Code></Error>",
       0},
      {"200 with an error document",
       {.path = path, .action = FaultAction::kError200, .code = "InternalError"},
       normal,
       200,
       true,
       "",
       0},
      {"reset at once", {.path = path, .action = FaultAction::kReset}, normal, 0, false, "", npos},
      {"reset in the body",
       {.path = path, .action = FaultAction::kReset, .after_bytes = 1000},
       normal,
       200,
       false,
       "",
       npos},
      {"shorter than declared",
       {.path = path, .action = FaultAction::kTruncate, .after_bytes = 1000},
       normal,
       200,
       false,
       "",
       1000},
      {"chunked without length",
       {.path = path, .action = FaultAction::kChunked},
       normal,
       200,
       true,
       content,
       0},
      {"stall before answering",
       {.path = path, .action = FaultAction::kStall, .seconds = 3},
       std::chrono::milliseconds(700),
       0,
       false,
       "",
       0},
      {"stall in the body",
       {.path = path, .action = FaultAction::kStall, .seconds = 0.5, .after_bytes = 4096},
       normal,
       200,
       true,
       content,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = bed.add_fault(c.rule);
    ASSERT_TRUE(id) << id.error().message;
    HttpReply reply = send(bed, "GET", *get, {}, c.timeout);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.ok(), c.complete) << reply.curl_error;
    if (c.complete && !c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    if (!c.complete && c.received != npos) {
      EXPECT_EQ(reply.body.size(), c.received);
    }
    if (c.rule.action == FaultAction::kError200) {
      EXPECT_THAT(reply.body, HasSubstr("<Code>InternalError</Code>"));
    }
    if (c.rule.action == FaultAction::kChunked) {
      EXPECT_EQ(reply.header("transfer-encoding"), "chunked");
      EXPECT_FALSE(reply.header("content-length"));
    }
    if (c.rule.action == FaultAction::kTruncate) {
      EXPECT_EQ(reply.header("content-length"), std::to_string(content.size()));
    }
    // One-shot: the next request is served normally.
    HttpReply again = send(bed, "GET", *get);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, content);
  }

  // A persistent rule keeps biting (here only for one query) until cleared.
  ASSERT_TRUE(bed.add_fault({.method = "GET",
                             .path = path,
                             .query = "response-content-type=",
                             .action = FaultAction::kRespond,
                             .status = 500,
                             .persistent = true}));
  auto typed = bed.sign({.url = bed.virtual_host_url(kBucket, "media/clip.bin") +
                                "?response-content-type=text%2Fplain"});
  ASSERT_TRUE(typed);
  EXPECT_EQ(send(bed, "GET", *typed).status, 500);
  EXPECT_EQ(send(bed, "GET", *typed).status, 500);
  EXPECT_EQ(send(bed, "GET", *get).status, 200);
  ASSERT_TRUE(bed.clear_faults());
  EXPECT_EQ(send(bed, "GET", *typed).status, 200);

  auto log = bed.requests();
  ASSERT_TRUE(log);
  for (const auto& r : *log) EXPECT_EQ(r.signature, "ok") << r.path << " " << r.reason;
}

// A held request waits, logged and unanswered, for as long as the test
// needs, and goes on as usual once released.
TEST(S3TestBed, AHeldRequestWaitsUntilTheTestReleasesIt) {
  S3TestBed bed = start_bed();
  ASSERT_TRUE(bed.put_object(kBucket, "held.txt", "held"));
  auto get = bed.sign({.method = "GET", .url = bed.virtual_host_url(kBucket, "held.txt")});
  ASSERT_TRUE(get) << get.error().message;
  ASSERT_TRUE(bed.add_fault({.method = "GET", .path = exact_path("/bkt/held.txt"), .action = FaultAction::kHold}));

  HttpReply held;
  std::thread client([&] { held = send(bed, "GET", *get); });
  struct ReleaseAndJoin {
    S3TestBed& bed;
    std::thread& client;
    ~ReleaseAndJoin() {
      (void)bed.clear_faults();
      if (client.joinable()) client.join();
    }
  } release_and_join{bed, client};

  // Seen by the bed, not answered; other requests are served meanwhile.
  auto seen = [&] {
    auto log = bed.requests();
    return log && !log->empty() && log->front().fault == "hold";
  };
  ASSERT_TRUE(wait_until(seen)) << "the request never reached the bed";
  EXPECT_EQ(send(bed, "GET", *get).body, "held");
  auto log = bed.requests();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->front().status, 0);

  ASSERT_TRUE(bed.release_held());
  client.join();
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body, "held");
}

TEST(S3TestBed, StreamsLargeChunkedUploadsAndKeepsControlOnItsOwnName) {
  S3TestBed bed = start_bed({.tls = false, .buckets = {kBucket}});
  EXPECT_THAT(bed.endpoint(), ::testing::StartsWith("http://127.0.0.1:"));
  TempDir dir;
  std::string big = pattern_bytes(24u << 20);
  big[12345] = 'x';  // not just the pattern
  auto file = dir.write("big.bin", big);
  ASSERT_TRUE(file);
  const std::string url = bed.virtual_host_url(kBucket, "big/file.bin");
  auto put =
      bed.sign({.method = "PUT", .url = url, .mode = SignMode::kHeaders, .payload_file = *file});
  ASSERT_TRUE(put) << put.error().message;
  auto reply = http_call({.method = "PUT",
                          .url = put->url,
                          .headers = to_list(put->headers),
                          .body_file = *file,
                          .chunked = true});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  auto info = bed.head_object(kBucket, "big/file.bin");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->size, big.size());
  auto back = bed.get_object(kBucket, "big/file.bin");
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == big);

  // On a bucket's virtual host, /__control/ is just an object path.
  auto sneaky =
      http_call({.url = "http://bkt.localhost:" + std::to_string(bed.port()) + "/__control/log"});
  ASSERT_TRUE(sneaky);
  EXPECT_EQ(sneaky->status, 403);
  auto log = bed.requests();
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ(log->back().key, "__control/log");
  EXPECT_EQ(log->back().signature, "missing");
  EXPECT_EQ(log->front().bytes_in, big.size());
}

// What a test changes in a process of its own stays there: the process that
// runs the whole binary does not see it.
TEST(OwnProcess, WhatTheTestChangesStaysInItsProcess) {
  if (in_own_process()) {
    ASSERT_EQ(::setenv("TOLVO_OWN_PROCESS_PROBE", "changed", 1), 0);
    return;
  }
  EXPECT_EQ(std::getenv("TOLVO_OWN_PROCESS_PROBE"), nullptr);
}

TEST(ResultMatchers, MatchAndExplainBothWays) {
  using ::testing::Not;
  const common::Result<int> value = 42;
  const common::Result<int> missing = common::fail(common::Code::kNotFound, "no such key");
  const common::Status done;
  EXPECT_THAT(value, IsOk());
  EXPECT_THAT(done, IsOk());
  EXPECT_THAT(value, IsOkAndHolds(42));
  EXPECT_THAT(value, Not(IsOkAndHolds(::testing::Lt(10))));
  EXPECT_THAT(missing, Not(IsOk()));
  EXPECT_THAT(missing, ErrorIs(common::Code::kNotFound));
  EXPECT_THAT(missing, ErrorIs(common::Code::kNotFound, HasSubstr("key")));
  EXPECT_THAT(missing, Not(ErrorIs(common::Code::kNotFound, HasSubstr("bucket"))));
  EXPECT_THAT(value, Not(ErrorIs(common::Code::kNotFound)));

  // A failing expectation names the error's code and text.
  ::testing::StringMatchResultListener why;
  EXPECT_FALSE(::testing::ExplainMatchResult(IsOkAndHolds(42), missing, &why));
  EXPECT_EQ(why.str(), "which failed with not_found \"no such key\"");
  EXPECT_EQ(::testing::DescribeMatcher<common::Result<int>>(IsOkAndHolds(42)), "is a value that is equal to 42");
}

TEST(FaultServer, AnswersAsScriptedAndRecordsWhatItGot) {
  auto server = FaultServer::start({.tls = true});
  ASSERT_TRUE(server) << server.error().message;
  ASSERT_TRUE(server->add_rule({.method = "DELETE",
                                .path = "^/obj$",
                                .action = FaultAction::kRespond,
                                .status = 404,
                                .persistent = true}));
  ASSERT_TRUE(server->set_sequence(
      {{.status = 403, .body = "<Error><Code>AccessDenied</Code></Error>"},
       {.action = FaultAction::kRedirect, .location = "/elsewhere"},
       {.action = FaultAction::kError200, .code = "SlowDown"},
       {.action = FaultAction::kTruncate, .body_size = 10000, .after_bytes = 100},
       {.action = FaultAction::kChunked, .body_size = 5000},
       {.action = FaultAction::kReset},
       {.status = 500}},
      FaultRule{.status = 200, .body = "fine"}));

  struct Step {
    const char* method;
    long status;
    bool complete;
    std::string body;  // checked when not empty
  };
  const std::vector<Step> steps = {
      {"GET", 403, true, "<Error><Code>AccessDenied</Code></Error>"},
      {"GET", 302, true, ""},
      {"GET", 200, true, ""},
      {"GET", 200, false, pattern_bytes(100)},
      {"GET", 200, true, pattern_bytes(5000)},
      {"GET", 0, false, ""},
      {"PUT", 500, true, ""},
      {"DELETE", 404, true, ""},
      {"GET", 200, true, "fine"},
  };
  const std::string upload = pattern_bytes(3u << 20);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    const bool is_put = std::string(step.method) == "PUT";
    auto reply =
        http_call({.method = step.method,
                   .url = server->url(std::string(step.method) == "DELETE" ? "/obj" : "/x"),
                   .body = is_put ? upload : "",
                   .ca_file = server->ca_file()});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, step.status);
    EXPECT_EQ(reply->ok(), step.complete) << reply->curl_error;
    if (!step.body.empty()) {
      EXPECT_TRUE(reply->body == step.body);
    }
    if (i == 1) {
      EXPECT_EQ(reply->header("location"), "/elsewhere");
    }
    if (i == 2) {
      EXPECT_THAT(reply->body, HasSubstr("<Code>SlowDown</Code>"));
    }
  }

  auto seen = server->requests();
  ASSERT_TRUE(seen) << seen.error().message;
  ASSERT_EQ(seen->size(), steps.size());
  const RecordedRequest& put = (*seen)[6];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.body_bytes, upload.size());
  EXPECT_EQ(put.body_sha256, sha256_hex(upload));
  EXPECT_EQ((*seen)[5].status, 0);
  EXPECT_EQ((*seen)[7].path, "/obj");

  // Without the test CA the server's certificate is not trusted.
  auto untrusted = http_call({.url = server->url("/x")});
  ASSERT_TRUE(untrusted);
  EXPECT_EQ(untrusted->curl_code, 60);
}

}  // namespace
}  // namespace tolvo::test_support
