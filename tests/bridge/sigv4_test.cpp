// Request signing: published vectors stage by stage, the encoders, and the
// header rules of the signer.
#include <gtest/gtest.h>

#include "bridge/src/sigv4/signer.h"
#include "bridge/src/sigv4/uri_encode.h"
#include "common/atomic_file.h"
#include "common/hashing.h"
#include "common/json.h"
#include "tests/bridge/bridge_test_util.h"

namespace tolvo::bridge {
namespace {

using namespace sigv4;

// An unreadable file is recorded as a failure and read as empty text, so the report names the path
// along with whatever comparison fails after it.
std::string read_vector(const std::string& name, const std::string& file) {
  const auto path = std::filesystem::path(TOLVO_BRIDGE_TEST_DIR) / "vectors" / "sigv4" / name / file;
  auto text = common::read_file(path);
  if (!text) ADD_FAILURE() << "cannot read " << path;
  return text.value_or("");
}

// The parameter is the name of a folder under vectors/sigv4 that holds the request and the
// expected text of each stage.
class SigningVector : public ::testing::TestWithParam<const char*> {};

// Runs the stages one by one, each on our own output of the stage before. The first expectation
// that fails therefore shows where the signer departs from the vector.
TEST_P(SigningVector, EveryStage) {
  const std::string name = GetParam();
  const common::Json req = common::parse_json(read_vector(name, "request.json")).value();
  QueryPairs query;
  for (const auto& p : req["query"]) query.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
  HeaderMap extra;
  for (const auto& [k, v] : req["extra_headers"].items()) extra[k] = v.get<std::string>();
  const std::string method = req["method"], host = req["host"], path = req["path"];
  const std::string payload = req["payload_hash"], region = req["region"], service = req["service"];
  const std::string access = req["access_key"], secret = req["secret_key"];
  const std::int64_t when = req["unix_time"];

  const SigningRequest request{method, host, path, &query, payload, &extra};
  const std::string amz_date = amz_date_from_unix(when);
  auto header_set = signed_header_set(request, amz_date);
  // The set built for a request includes the payload hash header. A vector that is not for S3 was
  // signed without it, so it is taken out before the canonical request is built.
  if (!req["s3_headers"].get<bool>()) header_set.erase("x-amz-content-sha256");

  const std::string canonical = build_canonical_request(request, header_set);
  EXPECT_EQ(canonical, read_vector(name, "canonical_request"));
  // The first eight characters of the date are the day: "20240131T235959Z" gives "20240131". The
  // scope and the signing key must use the same day.
  const std::string scope = credential_scope(amz_date.substr(0, 8), region, service);
  const std::string to_sign = build_string_to_sign(amz_date, scope, canonical);
  EXPECT_EQ(to_sign, read_vector(name, "string_to_sign"));
  const std::string signature =
      compute_signature(derive_signing_key(secret, amz_date.substr(0, 8), region, service), to_sign);
  const std::string authorization = read_vector(name, "authorization");
  // The signature is an HMAC-SHA256 in hex, 32 bytes or 64 characters, and stands at the end of
  // the Authorization value.
  EXPECT_EQ(authorization.substr(authorization.size() - 64), signature);

  // The one-call signer takes no service name and signs the payload hash header, so it can be held
  // only against the vectors made for S3.
  if (req["s3_headers"].get<bool>()) {
    const SignedHeaders whole = sign_request_at(request, {region, access, secret}, when);
    EXPECT_EQ(whole.amz_date, amz_date);
    EXPECT_EQ(whole.authorization, authorization);
  }
}

INSTANTIATE_TEST_SUITE_P(Published, SigningVector, ::testing::Values("s3-get-object", "get-vanilla"));

TEST(UriEncode, PathsAndQueries) {
  struct Case {
    const char* in;
    const char* path;
    const char* query;
  };
  // A slash separates segments in a path and stays, but becomes %2F in a query. Text that already
  // looks encoded is encoded again: the "%" of "a%20b" turns into "%25", giving "a%2520b".
  const Case cases[] = {
      {"folder/file name+1.txt", "folder/file%20name%2B1.txt", "folder%2Ffile%20name%2B1.txt"},
      {"a%20b", "a%2520b", "a%2520b"},
      {"\xC3\xBC", "%C3%BC", "%C3%BC"},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"=&?#", "%3D%26%3F%23", "%3D%26%3F%23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(uri_encode_path(c.in), c.path);
    EXPECT_EQ(uri_encode_query_component(c.in), c.query);
  }
  EXPECT_EQ(s3_object_path("folder/file name+1.txt"), "/folder/file%20name%2B1.txt");
}

TEST(CanonicalQuery, SortedOnEncodedText) {
  struct Case {
    QueryPairs pairs;
    const char* expected;
  };
  // Pairs are ordered as text, by name and then by value, so "b=10" comes before "b=2". A name
  // without a value keeps its "=", as in "uploads=".
  const Case cases[] = {
      {{}, ""},
      {{{"prefix", "a b/c"}, {"list-type", "2"}}, "list-type=2&prefix=a%20b%2Fc"},
      {{{"b", "2"}, {"b", "10"}}, "b=10&b=2"},
      {{{"uploads", ""}}, "uploads="},
      {{{"prefix", "x/"}, {"list-type", "2"}, {"delimiter", "/"}, {"continuation-token", "t+k="}},
       "continuation-token=t%2Bk%3D&delimiter=%2F&list-type=2&prefix=x%2F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(canonical_query_string(c.pairs), c.expected);
  }
}

TEST(Signer, HeaderSetRules) {
  const QueryPairs none;
  const std::string empty_hash = common::sha256_hex("");
  // Signs with the given extra headers and cuts out the list of signed names: it starts after the
  // 14 characters of "SignedHeaders=" and ends at the next comma.
  auto signed_list = [&](const HeaderMap& extra) {
    const SigningRequest r{"PUT", "b.example", "/k", &none, empty_hash, &extra};
    const auto auth = sign_request_at(r, {"r", "AK", "SK"}, 0).authorization;
    const auto from = auth.find("SignedHeaders=") + 14;
    return auth.substr(from, auth.find(',', from) - from);
  };
  // These three are signed even when the caller passes no header; the cases below add to them in
  // sorted order.
  EXPECT_EQ(signed_list({}), "host;x-amz-content-sha256;x-amz-date");
  EXPECT_EQ(signed_list({{"Content-Type", "text/plain"}}), "content-type;host;x-amz-content-sha256;x-amz-date");
  EXPECT_EQ(signed_list({{"x-amz-meta-sha256", "1"}, {"x-amz-copy-source", "/b/k"}}),
            "host;x-amz-content-sha256;x-amz-copy-source;x-amz-date;x-amz-meta-sha256");

  // Names are lower-cased, values lose the blanks at their ends, and an inner run of blanks and
  // tabs becomes one space: "a \t b  c\t" is signed as "a b c".
  const HeaderMap messy = {{"Content-Type", "  text/plain  "}, {"X-Amz-Meta-Note", "a \t b  c\t"}};
  const SigningRequest r{"PUT", "b.example", "/k", &none, empty_hash, &messy};
  const std::string canonical = build_canonical_request(r, signed_header_set(r, "19700101T000000Z"));
  EXPECT_NE(canonical.find("\ncontent-type:text/plain\n"), std::string::npos);
  EXPECT_NE(canonical.find("\nx-amz-meta-note:a b c\n"), std::string::npos);
  // An empty query leaves the third line empty.
  EXPECT_EQ(canonical.rfind("PUT\n/k\n\n", 0), 0u);

  // A clock before 1970 signs as the epoch.
  const SignedHeaders early = sign_request_at(r, {"r", "AK", "SK"}, -5);
  EXPECT_EQ(early.amz_date, "19700101T000000Z");
  // The last second of January 2024: one second more would change day and month.
  EXPECT_EQ(amz_date_from_unix(1706745599), "20240131T235959Z");
}

}  // namespace
}  // namespace tolvo::bridge
