// The bridge's signer against botocore's, over generated requests with the
// keys and queries that trip signers up: blanks, "+", "%", "~", non-ASCII,
// queries that need sorting, headers that need folding.
#include <gtest/gtest.h>

#include <random>

#include "bridge/src/config/s3_config.h"
#include "bridge/src/http/signed_request.h"
#include "bridge/src/sigv4/signer.h"
#include "common/child_process.h"
#include "common/json.h"
#include "tests/bridge/bridge_test_util.h"
#include "tests/support/waiting.h"

namespace tolvo::bridge {
namespace {

using namespace config;
using namespace http;
using namespace sigv4;

using common::Json;

// One random request: the description handed to the peer, and the path and Authorization that our
// signer made of it. The description carries the raw key but no encoded path, so the peer has to
// encode the key itself.
struct Generated {
  Json description;  // what botocore gets
  std::string path;
  std::string authorization;
};

std::string pick(std::mt19937& rng, const std::vector<std::string>& from) {
  // Both bounds of the distribution are inclusive, hence size() - 1. The list must not be empty,
  // or the upper bound would wrap around to a huge index.
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

Generated generate(std::mt19937& rng, int index) {
  // The literal for "über" is split after \xBC because a hex escape takes in every hex digit that
  // follows: "b" and "e" would otherwise become part of it.
  static const std::vector<std::string> pieces = {
      "a",      "Z9",     "file name", "plus+sign", "100%",      "tilde~x", "\xC3\xBC" "ber",
      "\xE6\x97\xA5\xE6\x9C\xAC", "dot.", "_-.", "sp  ace", "q?x", "amp&eq=", "#hash", "emoji\xF0\x9F\x98\x80",
      "a%20b",  "semi;colon", "comma,", "'quote'", "*star", "(paren)", "[br]", "@at", "$dollar"};
  const std::vector<std::string> methods = {"GET", "HEAD", "PUT", "POST", "DELETE"};
  const std::vector<std::string> hosts = {"media.s3.localhost:9443", "b-1.s3.eu-west-1.example.com",
                                          "bucket.example.com:443", "x.y"};

  std::string key;
  const int segments = std::uniform_int_distribution<int>(1, 4)(rng);
  for (int i = 0; i < segments; ++i) {
    if (i) key.push_back('/');
    key += pick(rng, pieces);
    // About a third of the segments are two pieces glued together, which puts special characters
    // in the middle of a name as well as at its ends.
    if (rng() % 3 == 0) key += pick(rng, pieces);
  }

  QueryPairs query;
  const std::vector<std::string> names = {"prefix", "list-type", "delimiter", "continuation-token",
                                          "max-keys", "uploadId", "partNumber", "x-id", "Zed", "a b"};
  // Shuffling a copy and taking the first few names gives a random order without repeating a name.
  // Repeated names are covered by the canonical query test instead.
  std::vector<std::string> chosen = names;
  std::shuffle(chosen.begin(), chosen.end(), rng);
  const int nq = std::uniform_int_distribution<int>(0, 4)(rng);
  for (int i = 0; i < nq; ++i) query.emplace_back(chosen[i], rng() % 4 == 0 ? "" : pick(rng, pieces) + "/" + pick(rng, pieces));

  HeaderMap headers;
  // The padded value has to be trimmed and the inner run of blanks and a tab in the next one
  // folded before signing. The mixed-case names have to be lower-cased too.
  if (rng() % 2) headers["Content-Type"] = rng() % 2 ? "  text/plain  " : "application/x-directory";
  if (rng() % 2) headers["x-amz-meta-originalfilename"] = "My \t File  " + std::to_string(index) + ".txt ";
  if (rng() % 3 == 0) headers["x-amz-copy-source"] = "/media/" + uri_encode_path(key);
  if (rng() % 4 == 0) headers["Range"] = "bytes=0-9";

  // The whole host goes into the domain first and is split at its first dot below:
  // "media.s3.localhost:9443" becomes bucket "media" and domain "s3.localhost:9443". The hosts
  // listed above all have a dot.
  S3Config config{pick(rng, hosts), rng() % 2 ? "us-east-1" : "eu-central-1", "AKIDTEST" + std::to_string(index),
                  "secret/+" + std::to_string(index * 7919), "", 0};
  const auto dot = config.domain.find('.');
  config.bucket = config.domain.substr(0, dot);
  config.domain = config.domain.substr(dot + 1);
  const std::string host = request_host(config);

  // Bodies of zero to four bytes, so every fifth case signs the hash of an empty body.
  const std::string body = std::string(static_cast<std::size_t>(index % 5), 'b');
  const std::string payload = common::sha256_hex(body);
  const std::int64_t when = 1'500'000'000 + static_cast<std::int64_t>(rng() % 400'000'000);
  const std::string method = pick(rng, methods);
  const std::string path = s3_object_path(key);
  // The request holds pointers to the query and the headers, so both must stay alive and unchanged
  // until it is signed.
  const SigningRequest request{method, host, path, &query, payload, &headers};
  const SignedHeaders ours = sign_request_at(request, {config.region, config.access_key, config.secret_key}, when);

  Json d;
  d["method"] = method;
  // botocore derives the Host from the URL, dropping a default port itself.
  d["host"] = config.bucket + "." + config.domain;
  d["key"] = key;
  d["query"] = Json::array();
  for (const auto& [k, v] : query) d["query"].push_back({k, v});
  d["headers"] = Json::object();
  for (const auto& [k, v] : headers) d["headers"][k] = v;
  d["payload_hash"] = payload;
  // The peer gets the date text our signer produced, not the number of seconds, so both sign the
  // same moment.
  d["amz_date"] = ours.amz_date;
  d["region"] = config.region;
  d["access_key"] = config.access_key;
  d["secret_key"] = config.secret_key;
  return {d, path, ours.authorization};
}

TEST(SigningPeer, AgreesWithBotocore) {
  // The seed is fixed so that a failing case comes back on the next run.
  std::mt19937 rng(20240131);
  std::vector<Generated> cases;
  // The cases go to the peer as one file and one Python process, instead of 300 interpreter
  // starts.
  Json all = Json::array();
  for (int i = 0; i < 300; ++i) {
    cases.push_back(generate(rng, i));
    all.push_back(cases.back().description);
  }
  test::ScratchDir dir;
  test::write_text(dir / "cases.json", common::dump_compact(all));

  common::ProcessSpec spec;
  spec.argv = {"python3", std::string(TOLVO_BRIDGE_TEST_DIR) + "/botocore_sigv4.py", (dir / "cases.json").string()};
  auto run = common::run_and_capture(spec, {.timeout = test_support::kWaitGuard});
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->status.success()) << run->err;
  auto answers = common::parse_json(run->out);
  ASSERT_TRUE(answers) << answers.error().message;
  // Answers are matched to cases by position, so a missing one would shift the comparisons after
  // it.
  ASSERT_EQ(answers->size(), cases.size());

  // Five differing signatures are enough to see a pattern; a broken signer would otherwise print
  // 300 canonical requests.
  int mismatches = 0;
  for (std::size_t i = 0; i < cases.size() && mismatches < 5; ++i) {
    const Json& peer = (*answers)[i];
    SCOPED_TRACE("key " + cases[i].description["key"].get<std::string>());
    // The path is compared on its own first, which tells an encoding difference from one in the
    // later signing steps.
    EXPECT_EQ(cases[i].path, peer["path"].get<std::string>());
    if (cases[i].authorization != peer["authorization"].get<std::string>()) {
      ++mismatches;
      ADD_FAILURE() << "ours:  " << cases[i].authorization << "\npeer:  " << peer["authorization"]
                    << "\npeer canonical request:\n" << peer["canonical_request"].get<std::string>();
    }
  }
}

}  // namespace
}  // namespace tolvo::bridge
