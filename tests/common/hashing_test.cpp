// SHA-256 and HMAC-SHA-256 against OpenSSL's own, and the whole-file digest.
#include "common/hashing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <random>
#include <string>

#include "common/atomic_file.h"
#include "tests/support/result_matchers.h"
#include "tests/support/temp_dir.h"

namespace tolvo::common {
namespace {

using test_support::ErrorIs;
using test_support::IsOkAndHolds;

TEST(Hashing, HmacAgreesWithOpenSsl) {
  // The fixed seed yields the same bytes on every run, so a key/data length pair printed by a
  // failure can be reproduced.
  std::mt19937 rng(7);
  // HMAC zero-pads keys up to SHA-256's 64-byte block and hashes longer ones first; 63, 64 and 65
  // straddle that switch.
  for (std::size_t key_len : {0u, 1u, 32u, 63u, 64u, 65u, 200u}) {
    for (std::size_t data_len : {0u, 5u, 64u, 1000u}) {
      std::string key(key_len, '\0'), data(data_len, '\0');
      for (char& c : key) c = static_cast<char>(rng());
      for (char& c : data) c = static_cast<char>(rng());
      unsigned char expected[32];
      unsigned int len = 0;
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), expected, &len);
      const Digest got = hmac_sha256(key, data);
      EXPECT_EQ(0, std::memcmp(got.data(), expected, 32)) << key_len << "/" << data_len;
    }
  }
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Hashing, StreamAndWholeFileAgreeWithOneShot) {
  test_support::TempDir dir;
  std::string big(200000, 'x');
  // Since 31 is odd, the pattern runs through all 256 byte values, zero included, before
  // repeating.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  ASSERT_TRUE(write_file_atomic(dir.path() / "empty", ""));
  ASSERT_TRUE(write_file_atomic(dir.path() / "big", big));
  EXPECT_THAT(sha256_file_hex(dir.path() / "empty"), IsOkAndHolds(sha256_hex("")));
  EXPECT_THAT(sha256_file_hex(dir.path() / "big"), IsOkAndHolds(sha256_hex(big)));

  Sha256Stream stream;
  // 4093 is 63 blocks of 64 plus 61 bytes, so the stream must carry a partial block between
  // updates. The 49th piece has only 3536 bytes, because substr stops at the end.
  for (std::size_t at = 0; at < big.size(); at += 4093) stream.update(std::string_view(big).substr(at, 4093));
  EXPECT_EQ(to_hex(stream.finish()), sha256_hex(big));

  // A missing file must give an error, not the digest of empty content.
  EXPECT_THAT(sha256_file_hex(dir.path() / "nope"), ErrorIs(Code::kNotFound, "No such file or directory"));
}

TEST(Hashing, RecognisesHexDigests) {
  EXPECT_TRUE(is_sha256_hex(std::string(64, 'a')));
  // Upper-case digits count as hex too.
  EXPECT_TRUE(is_sha256_hex(std::string(32, 'F') + std::string(32, '0')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(65, 'a')));
  // The length is right here, so only the final g can cause the refusal.
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace tolvo::common
