// Reading the storage's answers: the XML event reader, listing pages, HEAD
// headers, the two time formats, listing order and the request address.
#include <gtest/gtest.h>

#include "bridge/src/http/signed_request.h"
#include "bridge/src/items/item_path.h"
#include "bridge/src/storage/object_metadata.h"
#include "bridge/src/xml/xml_events.h"
#include "common/atomic_file.h"

namespace tolvo::bridge {
namespace {

using common::Code;
using common::Error;
using namespace config;
using namespace http;
using namespace items;
using namespace storage;
using namespace xml;

// Reads a file from the fixtures folder next to these tests. There is no fallback text: a test
// that needs a fixture cannot go on without it.
std::string fixture(const std::string& rel) {
  return common::read_file(std::filesystem::path(TOLVO_BRIDGE_TEST_DIR) / "fixtures" / rel).value();
}

TEST(ParseFirstXmlTag, Cases) {
  struct Case {
    const char* xml;
    std::optional<std::string> expected;
  };
  // A namespace prefix is ignored, blanks around the text are trimmed and entities are decoded,
  // but the case of the name counts. An element without text is passed over, so the second
  // UploadId of the third case is found. A document cut off in the middle gives no value instead
  // of a parse error.
  const Case cases[] = {
      {"<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><UploadId>abc</UploadId>"
       "</InitiateMultipartUploadResult>",
       "abc"},
      {"<s3:R xmlns:s3=\"u\"><s3:Bucket>b</s3:Bucket><s3:UploadId> abc\n</s3:UploadId></s3:R>", "abc"},
      {"<R><UploadId/><UploadId>second</UploadId></R>", "second"},
      {"<R><UploadId></UploadId></R>", std::nullopt},
      {"<R><Bucket>b</Bucket><Upl", std::nullopt},
      {"<R><UploadId>a&amp;b</UploadId></R>", "a&b"},
      {"<R><uploadid>x</uploadid></R>", std::nullopt},
      // Text after a child element belongs to no element.
      {"<R><UploadId><x/>late</UploadId></R>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(parse_first_xml_tag(c.xml, "UploadId"), c.expected);
  }
}

TEST(ListingPage, ReadsTheFixture) {
  // The time given to entries that have no readable time of their own; the expectations on items 1
  // and 3 below show it in use.
  const std::int64_t page_time = 1800000000;
  auto page = parse_listing_page(fixture("s3/ListObjectsV2/photos_page.xml"), "photos/", page_time);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->next_token, "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=");

  std::vector<std::string> paths;
  // An item's path carries no trailing slash even for a folder, so one is added here to make the
  // kind visible in the comparison.
  for (const auto& item : page->items) paths.push_back(item.path + (item.is_directory ? "/" : ""));
  // No marker (a marker needs no size), no unaddressable keys (blank-padded,
  // doubled slash, dot segment), no key outside the prefix, the first of two
  // equal paths.
  EXPECT_EQ(paths, (std::vector<std::string>{"photos/Tom & Jerry.mov", "photos/no-z.jpg", "photos/cdata<name>.txt",
                                             "photos/2024/", "photos/dup/"}));
  const ItemMeta& tom = page->items[0];
  EXPECT_EQ(tom.name, "Tom & Jerry.mov");
  // The quotes that surround an entity tag in the XML are not part of the stored value.
  EXPECT_EQ(tom.etag, "9b2cf535f27731c974343645a3985328");
  EXPECT_EQ(tom.size, 1234u);
  EXPECT_EQ(tom.modified_time, 1706745599u);
  EXPECT_EQ(page->items[1].modified_time, static_cast<std::uint64_t>(page_time));  // no final Z
  EXPECT_EQ(page->items[1].size, 12u);
  EXPECT_EQ(page->items[1].etag, "abc");
  EXPECT_EQ(page->items[2].size, 3u);
  // An entry without a usable ETag still lists; the tag is simply absent, not an empty string.
  EXPECT_FALSE(page->items[2].etag.has_value());
  EXPECT_EQ(page->items[3].modified_time, static_cast<std::uint64_t>(page_time));
  // The identifier is built from the kind and the path: the part after "tolvo_" is the base64 of
  // "d:photos/2024".
  EXPECT_EQ(page->items[3].id, "tolvo_ZDpwaG90b3MvMjAyNA");
}

// With "encoding-type=url" every key and prefix comes back encoded, so keys
// the XML could not carry as they are (control characters, a carriage return
// that XML would turn into a line feed) list as themselves.
TEST(ListingPage, UrlEncodedKeysAreDecoded) {
  // EncodingType stands last, after the keys it applies to. A reader that decoded keys as it met
  // them would not know yet whether to, so the decision has to wait until the page has been read.
  const std::string page_text =
      "<ListBucketResult><Prefix>odd%2F</Prefix>"
      "<Contents><Key>odd/ctl%01name.txt</Key><Size>1</Size></Contents>"
      "<Contents><Key>odd/cr%0Dname.txt</Key><Size>2</Size></Contents>"
      "<Contents><Key>odd/a+b%2Bc%25.txt</Key><Size>3</Size></Contents>"
      "<Contents><Key>odd/%C3%A9t%C3%A9.txt</Key><Size>4</Size></Contents>"
      "<Contents><Key>odd/bad%zz.txt</Key><Size>5</Size></Contents>"
      "<Contents><Key>odd/nul%00.txt</Key><Size>6</Size></Contents>"
      "<Contents><Key>odd/latin%E9.txt</Key><Size>7</Size></Contents>"
      "<Contents><Key>odd/trailing%</Key><Size>8</Size></Contents>"
      "<CommonPrefixes><Prefix>odd/sub%09dir%2F</Prefix></CommonPrefixes>"
      "<EncodingType>url</EncodingType></ListBucketResult>";
  // The prefix is passed plain although the page spells it "odd%2F". Keys must be decoded before
  // they are compared with it or checked for being addressable.
  auto page = parse_listing_page(page_text, "odd/", 5);
  ASSERT_TRUE(page) << page.error().message;
  std::vector<std::string> paths;
  for (const auto& item : page->items) paths.push_back(item.path);
  // Undecodable, NUL and non-UTF-8 keys cannot be addressed: left out.
  EXPECT_EQ(paths, (std::vector<std::string>{"odd/ctl\x01name.txt", "odd/cr\rname.txt", "odd/a b+c%.txt",
                                             "odd/\xC3\xA9t\xC3\xA9.txt", "odd/sub\tdir"}));

  // Without the page saying so, keys are taken as written.
  auto plain = parse_listing_page(
      "<ListBucketResult><Contents><Key>odd/a+b%41</Key><Size>1</Size></Contents>"
      "</ListBucketResult>",
      "odd/", 5);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->items.size(), 1u);
  // Decoding this key would have given "odd/a bA", the name of some other object.
  EXPECT_EQ(plain->items[0].path, "odd/a+b%41");
}

// Duplicates are told apart by path and kind together. Of the two files the first wins, hence size
// 4 and not 9; the folder given twice lists once, next to the file of the same name.
TEST(ListingPage, AFileAndAFolderOfOneNameAreBothListed) {
  auto page = parse_listing_page(
      "<ListBucketResult><Contents><Key>clash/x</Key><Size>4</Size></Contents>"
      "<Contents><Key>clash/x</Key><Size>9</Size></Contents>"
      "<CommonPrefixes><Prefix>clash/x/</Prefix></CommonPrefixes>"
      "<CommonPrefixes><Prefix>clash/x/</Prefix></CommonPrefixes></ListBucketResult>",
      "clash/", 5);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->items.size(), 2u);
  // The kind is part of the identifier, so the two items do not collide although their paths are
  // equal.
  EXPECT_EQ(page->items[0].id, deterministic_id("clash/x", false));
  EXPECT_EQ(page->items[0].size, 4u);
  EXPECT_EQ(page->items[1].id, deterministic_id("clash/x", true));
}

// A size that is not a number would show a file with nothing in it.
TEST(ListingPage, ASizeThatIsNotANumberFailsThePage) {
  // Covers a sign, letters, an empty text, 2^64 (one more than 64 bits hold) and digits with
  // something after them. Each fails the whole page, and the message names the key and quotes the
  // text.
  for (const char* size : {"-5", "abc", "", "18446744073709551616", "12x"}) {
    SCOPED_TRACE(size);
    auto page = parse_listing_page(std::string("<ListBucketResult><Contents><Key>s/f.bin</Key><Size>") + size +
                                       "</Size></Contents></ListBucketResult>",
                                   "s/", 5);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message,
              std::string("ListObjectsV2 listed s/f.bin with a Size that is not a number: \"") + size + "\"");
  }
  // A file with no Size element at all is refused like one with a bad Size.
  auto missing =
      parse_listing_page("<ListBucketResult><Contents><Key>s/f.bin</Key></Contents></ListBucketResult>", "s/", 5);
  EXPECT_FALSE(missing);
  // 2^64 - 1 is the largest size that fits and has to be accepted: the overflow check must not be
  // off by one.
  auto largest = parse_listing_page(
      "<ListBucketResult><Contents><Key>s/f.bin</Key><Size>18446744073709551615</Size></Contents></ListBucketResult>",
      "s/", 5);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->items.at(0).size, UINT64_MAX);
}

TEST(ListedKeys, Decoding) {
  struct Case {
    const char* encoded;
    std::optional<std::string> decoded;
  };
  // A plus sign stands for a blank and "%2B" for a real plus. Hex digits may be of either case. An
  // incomplete or invalid escape gives no key at all, since keeping it as written would address a
  // different object.
  const Case cases[] = {
      {"plain/key.txt", "plain/key.txt"},
      {"a+b", "a b"},
      {"a%2Bb", "a+b"},
      {"%7e%7E", "~~"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%G1", std::nullopt},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(decode_listed_key(c.encoded), c.decoded);
  }
}

TEST(ListingPage, RootAndMalformedPages) {
  // With an empty prefix the items hang under "root". The key "dir/" is a folder marker and is
  // left out, and the doubled slash of the common prefix "a//" collapses, so it lists as the
  // folder "a".
  auto root = parse_listing_page(
      "<ListBucketResult><IsTruncated>false</IsTruncated>"
      "<Contents><Key>top.txt</Key><Size>1</Size></Contents>"
      "<Contents><Key>dir/</Key><Size>0</Size></Contents>"
      "<CommonPrefixes><Prefix>a//</Prefix></CommonPrefixes></ListBucketResult>",
      "", 5);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->items.size(), 2u);
  EXPECT_EQ(root->items[0].path, "top.txt");
  EXPECT_EQ(root->items[0].parent_id, "root");
  EXPECT_EQ(root->items[1].path, "a");
  EXPECT_TRUE(root->items[1].is_directory);
  EXPECT_FALSE(root->truncated);

  // The mismatched tag fails the page. The message starts with a fixed text and must not repeat
  // the page's own markup.
  auto broken = parse_listing_page("<ListBucketResult><Contents></ListBucketResult>", "", 0);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message.rfind("parse ListObjectsV2 XML failed: ", 0), 0u);
  EXPECT_EQ(broken.error().message.find("<Contents>"), std::string::npos);
}

TEST(ListingOrder, FoldersFirstThenLowerCasedNames) {
  // The input is out of order on purpose, with capitals, two names that differ only in case and a
  // letter outside ASCII.
  std::vector<ItemMeta> items;
  for (const auto& [name, dir] : std::vector<std::pair<std::string, bool>>{
           {"b.txt", false}, {"A.txt", false}, {"Zeta", true}, {"alpha", true},
           {"Readme", false}, {"README", false}, {"\xC3\x84pfel", false}, {"ab", false}}) {
    items.push_back(build_item(name, 0, dir, std::nullopt, 0));
  }
  sort_listing(items);
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i.name);
  // Names compare lower-cased: "a.txt" precedes "ab" because "." sorts before "b". "Readme" and
  // "README" are equal that way and keep the order they came in. The bytes of "ä" are greater than
  // those of any ASCII letter, so that name comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", "A.txt", "ab", "b.txt", "Readme",
                                             "README", "\xC3\x84pfel"}));
}

TEST(Times, CalendarAndFormats) {
  struct Case {
    const char* text;
    // The two results expected of one text: the HTTP date reader's and the listing reader's.
    // Neither may accept the other's format.
    std::optional<std::int64_t> http, listing;
  };
  // The HTTP reader tolerates extra blanks but wants the weekday, the exact case of the month and
  // "GMT". The listing reader wants the "T" and the final "Z" and drops a fraction of a second. 30
  // February is refused, not carried over into March.
  const Case cases[] = {
      {"Wed, 31 Jan 2024 23:59:59 GMT", 1706745599, std::nullopt},
      {"  Wed,   31   Jan 2024 23:59:59 GMT ", 1706745599, std::nullopt},
      {"Wed, 31 jan 2024 23:59:59 GMT", std::nullopt, std::nullopt},
      {"Wed, 31 Jan 2024 23:59:59", std::nullopt, std::nullopt},
      {"31 Jan 2024 23:59:59 GMT", std::nullopt, std::nullopt},
      {"2024-01-31T23:59:59.000Z", std::nullopt, 1706745599},
      {"2024-01-31T23:59:59Z", std::nullopt, 1706745599},
      {"2024-01-31T23:59:59.000", std::nullopt, std::nullopt},
      {"2024-01-31 23:59:59Z", std::nullopt, std::nullopt},
      {"2024-02-30T00:00:00Z", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_http_date(c.text), c.http);
    EXPECT_EQ(parse_listing_time(c.text), c.listing);
  }
}

TEST(HeadAnswer, HeadersToItem) {
  // Awkward but readable headers: a plus sign before the length, blanks and doubled quotes around
  // the tag, names in mixed case.
  HttpResponse r;
  r.head.status = 200;
  r.head.headers = {{"Content-Length", "+42"},
                    {"ETag", " \"\"d41d8\"\" "},
                    {"Last-Modified", "Wed, 31 Jan 2024 23:59:59 GMT"},
                    {"Content-Type", "image/jpeg; charset=x"},
                    {"X-Amz-Meta-OriginalFileName", "IMG 1.JPG"},
                    {"x-amz-meta-sha256", "ff"},
                    {"x-amz-meta-sha256", "second"},
                    {"x-amz-meta-", "empty key"}};
  const ItemMeta item = item_from_head("docs/a.jpg", r, 99);
  EXPECT_EQ(item.size, 42u);
  EXPECT_EQ(item.etag, "d41d8");
  EXPECT_EQ(item.modified_time, 1706745599u);
  EXPECT_EQ(item.content_type, "image/jpeg; charset=x");
  // Metadata names are lower-cased and lose their "x-amz-meta-" prefix, which leaves an empty name
  // for the bare prefix. Of two headers with one name the first is kept.
  EXPECT_EQ(item.metadata, (std::map<std::string, std::string>{
                               {"", "empty key"}, {"originalfilename", "IMG 1.JPG"}, {"sha256", "ff"}}));
  EXPECT_FALSE(item.is_directory);

  // Here a length that cannot be read becomes 0 and a bad date becomes the time passed in. That is
  // more lenient than the listing page, which fails on a bad size.
  HttpResponse bare;
  bare.head.headers = {{"content-length", "-1"}, {"last-modified", "Wed, 31 jan 2024 23:59:59 GMT"}};
  const ItemMeta fallback = item_from_head("x", bare, 99);
  EXPECT_EQ(fallback.size, 0u);
  EXPECT_EQ(fallback.modified_time, 99u);
  EXPECT_FALSE(fallback.etag.has_value());
  EXPECT_FALSE(fallback.content_type.has_value());
}

TEST(RequestAddress, HostSignedIsHostAddressed) {
  // The fields are, in order, domain, region, access key, secret key and bucket, followed by a
  // number that plays no part here. The bucket is put in front of the domain as the first label of
  // the host.
  S3Config c{"s3.example.com", "r", "a", "s", "media", 0};
  EXPECT_EQ(request_host(c), "media.s3.example.com");
  // The address carries the query sorted and encoded just as it is signed. If the two differed,
  // the storage would compute another signature.
  EXPECT_EQ(request_url(c, "/", {{"prefix", "a/"}, {"list-type", "2"}, {"delimiter", "/"},
                                 {"continuation-token", "x"}}),
            "https://media.s3.example.com/?continuation-token=x&delimiter=%2F&list-type=2&prefix=a%2F");
  // Without query pairs there is no question mark, while a pair with an empty value keeps its "=".
  EXPECT_EQ(request_url(c, "/k", {}), "https://media.s3.example.com/k");
  EXPECT_EQ(request_url(c, "/k", {{"uploads", ""}}), "https://media.s3.example.com/k?uploads=");
  // libcurl leaves an explicit default port out of the Host it sends.
  c.domain = "s3.example.com:443";
  EXPECT_EQ(request_host(c), "media.s3.example.com");
  c.domain = "s3.localhost:9443";
  // A port other than the default stays in the host, since the client sends it too.
  EXPECT_EQ(request_host(c), "media.s3.localhost:9443");
}

TEST(RequestErrors, CallerConvention) {
  // For an answer with a status the message holds the operation, the status and the body with the
  // blanks around it trimmed.
  RequestError status{RequestError::Kind::kStatus, 500, "\n <Error><Code>Boom</Code></Error>\n", ""};
  EXPECT_EQ(describe_request_error(status, "ListObjectsV2").message,
            "ListObjectsV2 failed (500): <Error><Code>Boom</Code></Error>");
  // An empty body leaves the message ending in a colon and a blank; tests elsewhere compare with
  // exactly that text.
  RequestError empty{RequestError::Kind::kStatus, 404, "", ""};
  EXPECT_EQ(describe_request_error(empty, "HEAD object").message, "HEAD object failed (404): ");
  // When no answer arrived there is no status to show, and the transport's own description takes
  // the place of the body.
  RequestError transport{RequestError::Kind::kTransport, 0, "", "Could not resolve host"};
  EXPECT_EQ(describe_request_error(transport, "directory probe").message,
            "directory probe failed: Could not resolve host");
}

}  // namespace
}  // namespace tolvo::bridge
