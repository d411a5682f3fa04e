/*
 * Produces the timestamp and Authorization values for one request. sign_request_at runs the
 * stages: the timestamp goes into the header set, that set into the canonical request, and the
 * digest of that text joins the scope in the string to sign, which the derived key then signs. The
 * day in the scope and in the key is cut from the same timestamp, and one header set supplies both
 * the signed lines and the SignedHeaders list, so these cannot disagree. What is kept between
 * calls is a per-thread key memo, which needs no lock.
 */
#include "bridge/src/sigv4/signer.h"

#include <openssl/crypto.h>

#include "common/civil_time.h"
#include "common/clock.h"

namespace tolvo::bridge::sigv4 {
namespace {

constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";

// Needs v below 100: 7 gives "07", but 100 would give ":0".
void put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Spaces and tabs trimmed at both ends, inner runs of them made one space.
std::string canonical_value(std::string_view v) {
  auto is_sp = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t b = 0, e = v.size();
  while (b < e && is_sp(v[b])) ++b;
  while (e > b && is_sp(v[e - 1])) --e;
  std::string out;
  out.reserve(e - b);
  bool in_run = false;
  // A run of blanks is only remembered, then written as one space when the next other character
  // arrives: "a \t b" becomes "a b".
  for (std::size_t i = b; i < e; ++i) {
    if (is_sp(v[i])) {
      in_run = true;
      continue;
    }
    if (in_run) out.push_back(' ');
    in_run = false;
    out.push_back(v[i]);
  }
  return out;
}

std::string lower_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // ASCII arithmetic, independent of the locale: 'H' (72) becomes 'h' (104), and bytes outside
    // A-Z pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The signing key changes only with the day, the region and the secret, yet
// deriving it costs four HMACs, more than the rest of a signature. Each thread
// keeps the last one it derived.
struct SigningKeyMemo {
  // The inputs the key was derived from; they count only while valid is true.
  std::string secret, date_stamp, region;
  common::Digest key{};
  bool valid = false;
  ~SigningKeyMemo() { forget(); }
  void forget() {
    // OPENSSL_cleanse because a plain overwrite of memory about to be released may be optimised
    // away.
    OPENSSL_cleanse(secret.data(), secret.size());
    OPENSSL_cleanse(key.data(), key.size());
    valid = false;
  }
};

common::Digest memoised_signing_key(std::string_view secret, std::string_view date_stamp,
                            std::string_view region) {
  thread_local SigningKeyMemo memo;
  if (memo.valid && memo.secret == secret && memo.date_stamp == date_stamp && memo.region == region) {
    return memo.key;
  }
  // Wiped before the new values go in, since assigning a longer secret can free the old buffer
  // with its contents. It also leaves valid false until the last copy is done, so an exception on
  // the way cannot leave a half-filled memo that matches.
  memo.forget();
  // The service is fixed here, so the memo has no need to compare it.
  memo.key = derive_signing_key(secret, date_stamp, region, "s3");
  memo.secret.assign(secret);
  memo.date_stamp.assign(date_stamp);
  memo.region.assign(region);
  memo.valid = true;
  return memo.key;
}

}  // namespace

std::string amz_date_from_unix(std::int64_t unix_secs) {
  // Times before the epoch are signed as 0, which gives "19700101T000000Z".
  const common::CivilTime t = common::civil_from_unix(unix_secs < 0 ? 0 : unix_secs);
  std::string out;
  out.reserve(16);
  const auto year = static_cast<unsigned>(t.year % 10000);
  out.push_back(static_cast<char>('0' + year / 1000));
  out.push_back(static_cast<char>('0' + (year / 100) % 10));
  put2(out, year % 100);
  put2(out, t.month);
  put2(out, t.day);
  out.push_back('T');
  put2(out, t.hour);
  put2(out, t.minute);
  put2(out, t.second);
  out.push_back('Z');
  return out;
}

std::map<std::string, std::string> signed_header_set(const SigningRequest& request,
                                                     std::string_view amz_date) {
  std::map<std::string, std::string> set;
  set["host"] = std::string(request.host);
  set["x-amz-content-sha256"] = std::string(request.payload_hash);
  set["x-amz-date"] = std::string(amz_date);
  if (request.extra_headers != nullptr) {
    for (const auto& [name, value] : *request.extra_headers) {
      // Names that differ only in case fall together and the later one wins: "Range" sorts before
      // "range", so the value of "range" stays. The map's byte order of the lower-cased names is
      // the order the signature requires.
      set[lower_name(name)] = canonical_value(value);
    }
  }
  return set;
}

std::string build_canonical_request(const SigningRequest& request,
                                    const std::map<std::string, std::string>& header_set) {
  std::string out;
  out.reserve(512);
  out.append(request.method).push_back('\n');
  out.append(request.canonical_path).push_back('\n');
  // Without a query the line is still written, empty, because the position of each line is part of
  // the format.
  if (request.query != nullptr) out.append(canonical_query_string(*request.query));
  out.push_back('\n');
  for (const auto& [name, value] : header_set) {
    out.append(name).append(":").append(value).push_back('\n');
  }
  // Each header line has already ended itself, so this adds the blank line that closes the header
  // block.
  out.push_back('\n');
  bool first = true;
  for (const auto& entry : header_set) {
    if (!first) out.push_back(';');
    first = false;
    out.append(entry.first);
  }
  out.push_back('\n');
  out.append(request.payload_hash);
  return out;
}

std::string credential_scope(std::string_view date_stamp, std::string_view region,
                             std::string_view service) {
  std::string out(date_stamp);
  // For example "20240102/eu-west-1/s3/aws4_request".
  out.append("/").append(region).append("/").append(service).append("/aws4_request");
  return out;
}

std::string build_string_to_sign(std::string_view amz_date, std::string_view scope,
                                 std::string_view canonical_request) {
  std::string out(kAlgorithm);
  out.append("\n").append(amz_date).append("\n").append(scope).append("\n");
  out.append(common::sha256_hex(canonical_request));
  return out;
}

common::Digest derive_signing_key(std::string_view secret_key, std::string_view date_stamp,
                          std::string_view region, std::string_view service) {
  // Each step is keyed with the raw 32 bytes of the one before, not their hex text. The view
  // borrows, so the digest must be a named local that outlives the call.
  auto view = [](const common::Digest& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
  };
  std::string k_secret = "AWS4" + std::string(secret_key);
  const common::Digest k_date = common::hmac_sha256(k_secret, date_stamp);
  // The prefixed copy of the secret is wiped as soon as the first HMAC has used it.
  OPENSSL_cleanse(k_secret.data(), k_secret.size());
  const common::Digest k_region = common::hmac_sha256(view(k_date), region);
  const common::Digest k_service = common::hmac_sha256(view(k_region), service);
  return common::hmac_sha256(view(k_service), "aws4_request");
}

std::string compute_signature(const common::Digest& signing_key, std::string_view string_to_sign) {
  return common::to_hex(common::hmac_sha256(
      std::string_view(reinterpret_cast<const char*>(signing_key.data()), signing_key.size()),
      string_to_sign));
}

SignedHeaders sign_request_at(const SigningRequest& request, const SigningCredentials& credentials,
                              std::int64_t unix_secs) {
  SignedHeaders out;
  out.amz_date = amz_date_from_unix(unix_secs);
  // "20240102T030405Z" gives "20240102". This is a view into out.amz_date, which must stay
  // unchanged until the key is derived.
  const std::string_view date_stamp = std::string_view(out.amz_date).substr(0, 8);
  const auto header_set = signed_header_set(request, out.amz_date);
  const std::string canonical = build_canonical_request(request, header_set);
  const std::string scope = credential_scope(date_stamp, credentials.region, "s3");
  const std::string to_sign = build_string_to_sign(out.amz_date, scope, canonical);
  const common::Digest key = memoised_signing_key(credentials.secret_key, date_stamp, credentials.region);
  const std::string signature = compute_signature(key, to_sign);

  out.authorization.reserve(256);
  out.authorization.append(kAlgorithm).append(" Credential=").append(credentials.access_key);
  out.authorization.append("/").append(scope).append(", SignedHeaders=");
  bool first = true;
  for (const auto& entry : header_set) {
    if (!first) out.authorization.push_back(';');
    first = false;
    out.authorization.append(entry.first);
  }
  out.authorization.append(", Signature=").append(signature);
  return out;
}

SignedHeaders sign_request(const SigningRequest& request, const SigningCredentials& credentials) {
  return sign_request_at(request, credentials, common::now_secs());
}

}  // namespace tolvo::bridge::sigv4
