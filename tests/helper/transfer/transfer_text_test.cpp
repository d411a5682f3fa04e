// Pure helpers of the transfer jobs: previews, reason phrases, what the
// diagnostics log may show, and how it opens its file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "helper/src/transfer/body_text.h"
#include "helper/src/transfer/diagnostics_log.h"
#include "helper/src/transfer/xml_root.h"
#include "tests/helper/transfer/job_harness.h"

namespace tolvo::helper::transfer {
namespace {

using records::HeaderMap;

// Feeds fixed input to the text functions behind transfer logs and messages and compares the
// results byte for byte. The tables run in loops where SCOPED_TRACE names the input that failed.
// The two constants are the UTF-8 bytes of U+2026 and U+FFFD, from which the expected texts are
// built. The last test differs in writing a real file: TMPDIR decides where the log goes, so it
// has to be set before an append.
const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kFffd = "\xEF\xBF\xBD";

TEST(BodyTextTest, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Literals such as "a\xFF" "b" are split because a hex escape takes as many hex digits as
  // follow, and 'b' is one.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + kFffd + "b"},
      // A truncated three-byte sequence is one replacement, not two.
      {"a\xE2\x82" "b", "a" + kFffd + "b"},
      // Surrogates and overlong forms are invalid from their first byte on.
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"\xC0\xAF", kFffd + kFffd},
      {"\xF0\x9F\x98", kFffd},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

// Limits count bytes, and the ellipsis comes on top of them, so a cut text may be three bytes
// longer than its limit. A text of exactly the limit stays as it is.
TEST(BodyTextTest, PreviewCutsOnCharacterBoundaries) {
  const std::string exact(8192, 'x');
  EXPECT_EQ(body_preview(exact, 8192), exact);
  EXPECT_EQ(body_preview(exact + "y", 8192), exact + kEllipsis);
  // "é" straddles the mark: the prefix stops before it.
  const std::string straddle = std::string(8191, 'x') + "\xC3\xA9" + "tail";
  // The two bytes of "é" sit at offsets 8191 and 8192, so a cut at 8192 would split them and 8191
  // bytes are kept.
  EXPECT_EQ(body_preview(straddle, 8192), std::string(8191, 'x') + kEllipsis);
  // Three-byte characters from the start, limit inside the third one.
  const std::string euros = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
  // The third character covers bytes 6 to 8, so a limit of 7 falls back to 6.
  EXPECT_EQ(cut_with_ellipsis(euros, 7), "\xE2\x82\xAC\xE2\x82\xAC" + kEllipsis);
  EXPECT_EQ(body_preview(std::string(3000, 'e'), 2048), std::string(2048, 'e') + kEllipsis);
  EXPECT_EQ(body_preview("", 2048), "");
}

// Codes without a phrase of their own get the same fallback, even 299 from the success range.
TEST(BodyTextTest, StatusTexts) {
  EXPECT_EQ(status_text(403), "Forbidden");
  EXPECT_EQ(status_text(404), "Not Found");
  EXPECT_EQ(status_text(500), "Internal Server Error");
  EXPECT_EQ(status_text(599), "HTTP error");
  EXPECT_EQ(status_text(299), "HTTP error");
}

// The root name may be split between chunks, as "<Err" and "or>" are, so the sniffer has to carry
// a partial name over. A namespace prefix is dropped: "s3:Error" gives "Error". Input without a
// root element leaves the result empty.
TEST(XmlRootTest, FindsTheRootAcrossChunksAndPrologues) {
  struct Case {
    std::vector<std::string> chunks;
    std::optional<std::string> root;
  };
  const Case cases[] = {
      {{"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Err", "or><Code>InternalError</Code></Error>"}, "Error"},
      {{"   \n  ", "<CopyObjectResult><ETag>x</ETag></CopyObjectResult>"}, "CopyObjectResult"},
      {{"\n \n", "  <?xml version=\"1.0\"?><Error/>"}, "Error"},
      {{"<s3:Error xmlns:s3=\"urn:x\"/>"}, "Error"},
      {{"not xml at all"}, std::nullopt},
      {{""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks.front());
    // The sniffer keeps state between feeds, so a new one is needed for each document.
    XmlRootSniffer sniffer;
    for (const auto& chunk : c.chunks) sniffer.feed(chunk);
    EXPECT_EQ(sniffer.root(), c.root);
  }
}

// Secret names match in either case and are logged as spelled. The match is on the whole name: the
// customer key is hidden, while its "-MD5" companion stays readable.
TEST(DiagnosticsLogTest, HeadersAreRedactedAndShortened) {
  const HeaderMap headers = {
      {"Authorization", "AWS4-HMAC-SHA256 Credential=AKID/..., Signature=abc"},
      {"X-Amz-Security-Token", "token"},
      {"x-AMZ-security-token", "token2"},
      {"Cookie", "session=1"},
      {"Proxy-Authorization", "Basic eA=="},
      {"x-amz-server-side-encryption-customer-key", "a2V5"},
      {"x-amz-server-side-encryption-customer-key-MD5", "md5"},
      {"x-amz-date", "20260101T000000Z"},
      {"content-type", "video/mp4"},
      {"x-long", std::string(513, 'a')},
      {"x-exact", std::string(512, 'b')},
      {"x-multi", std::string(511, 'c') + "\xC3\xA9"},
  };
  const common::Json logged = redacted_headers_for_log(headers);
  for (const char* secret : {"Authorization", "X-Amz-Security-Token", "x-AMZ-security-token", "Cookie",
                             "Proxy-Authorization", "x-amz-server-side-encryption-customer-key"}) {
    EXPECT_EQ(logged.at(secret), "[redacted]") << secret;
  }
  EXPECT_EQ(logged.at("x-amz-server-side-encryption-customer-key-MD5"), "md5");
  EXPECT_EQ(logged.at("x-amz-date"), "20260101T000000Z");
  EXPECT_EQ(logged.at("content-type"), "video/mp4");
  // The limit is 512 bytes: 513 are cut and 512 are kept whole. In "x-multi" the two-byte
  // character starts at offset 511 and would be split, so 511 bytes remain.
  EXPECT_EQ(logged.at("x-long"), std::string(512, 'a') + kEllipsis);
  EXPECT_EQ(logged.at("x-exact"), std::string(512, 'b'));
  EXPECT_EQ(logged.at("x-multi"), std::string(511, 'c') + kEllipsis);
  // Redaction replaces values but drops no header.
  EXPECT_EQ(logged.size(), headers.size());
}

// Just the values of the credential, token and signature parameters change. The rest must come
// through byte for byte, so "%20" and "+" are not re-encoded, and a redacted last value ends at
// "#", which keeps the fragment.
TEST(DiagnosticsLogTest, SigningQueryValuesAreRedacted) {
  struct Case {
    std::string url;
    std::string logged;
  };
  const Case cases[] = {
      {"https://b.s3.localhost/k%20e+y?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKID%2F2026"
       "&X-Amz-Date=20260101T000000Z&X-Amz-SignedHeaders=host&X-Amz-Security-Token=tok&X-Amz-Signature=f0e8",
       "https://b.s3.localhost/k%20e+y?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=[redacted]"
       "&X-Amz-Date=20260101T000000Z&X-Amz-SignedHeaders=host&X-Amz-Security-Token=[redacted]"
       "&X-Amz-Signature=[redacted]"},
      {"https://h/k?x-amz-signature=abc#frag", "https://h/k?x-amz-signature=[redacted]#frag"},
      {"https://h/plain/key", "https://h/plain/key"},
      {"https://h/k?versionId=3&partNumber=1", "https://h/k?versionId=3&partNumber=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redacted_url_for_log(c.url), c.logged);
  }
}

TEST(DiagnosticsLogTest, AppendsPrivateLinesAndNeverFollowsLinks) {
  test::PrivateDir dir;
  // Neither folder exists yet, so the first append has to create both.
  test::ScopedEnv tmpdir("TMPDIR", (dir.path() / "made" / "here").string());
  append_upload_diagnostic({{"event", "one"}, {"b", 1}});
  append_upload_diagnostic({{"event", "two"}});
  const auto log = dir.path() / "made" / "here" / "tolvo_upload_diagnostics.log";
  EXPECT_EQ(diagnostics_log_path(), log);
  std::ifstream in(log);
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  // Keys come out in sorted order, "b" before "event", whatever order they were given in.
  EXPECT_EQ(l1, R"({"b":1,"event":"one"})");
  EXPECT_EQ(l2, R"({"event":"two"})");
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask strips the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted at the log's name is not written through.
  test::ScopedEnv other("TMPDIR", (dir.path() / "linked").string());
  std::filesystem::create_directories(dir.path() / "linked");
  const auto victim = dir.path() / "victim.txt";
  // The temporary stream closes at the end of this statement, so "keep" is in the file before the
  // append runs.
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, dir.path() / "linked" / "tolvo_upload_diagnostics.log");
  append_upload_diagnostic({{"event", "three"}});
  std::ifstream v(victim);
  // The extra parentheses around the first argument stop this from being parsed as a function
  // declaration.
  std::string content((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep");

  // An unusable folder is silently passed over.
  test::ScopedEnv bad("TMPDIR", victim.string());
  // TMPDIR now names a regular file, so no log can be created below it. The check is that the call
  // returns without throwing.
  append_upload_diagnostic({{"event", "four"}});
}

}  // namespace
}  // namespace tolvo::helper::transfer
