// Identifiers in both directions and the item properties derived from one
// bridge record.
#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "common/json.h"
#include "extension/tolvo_file_provider_item.h"
#include "extension/tolvo_identifier.h"
#include "tests/extension/extension_test_support.h"

namespace tolvo::extension::test {
namespace {

// The bridge's own identifier for a path.
std::string bridge_id(const std::string& path, bool is_directory) {
  char* text = tolvo_fileprovider_item_id(path.c_str(), is_directory);
  const auto doc = common::parse_json(text);
  tolvo_fileprovider_string_free(text);
  return doc.value()["result"]["id"].get<std::string>();
}

// path() answers with an empty string both for the root and for every identifier it cannot read,
// so these rows cannot tell the two apart. The decode() test below makes that distinction. A
// worked row: "ZDph" is the Base64 of "d:a", and dropping everything up to the first ":" leaves
// "a". "wyg" gives the bytes C3 28, where the second is no continuation byte, so the text is
// refused as UTF-8.
TEST(TolvoIdentifierTest, PathsOfIdentifiers) {
  struct Case {
    std::string identifier;
    std::string path;
  };
  const Case cases[] = {
      {"root", ""},
      {fp::NSFileProviderRootContainerItemIdentifier, ""},
      {fp::NSFileProviderWorkingSetContainerItemIdentifier, ""},
      {fp::NSFileProviderTrashContainerItemIdentifier, ""},
      {"somebody-elses-id", ""},
      {"tolvo_ZDph", "a"},
      {"tolvo_ZDphL2I", "a/b"},
      {"tolvo_ZjphL2IudHh0", "a/b.txt"},
      {"tolvo_Zjo_Pj4", "?>>"},      // "_" stands for "/" of the alphabet
      {"tolvo_Zjp-fn4", "~~~"},      // "-" for "+"
      {"tolvo_ZDovYS9iLw", "a/b"},   // d:/a/b/ with both slashes trimmed
      {"tolvo_YWJj", ""},            // "abc": no ":"
      {"tolvo_eDp5Ono", "y:z"},      // everything after the first ":"
      {"tolvo_!!!", ""},             // not Base64
      {"tolvo_Z", ""},               // one character cannot be filled
      {"tolvo_wyg", ""},             // decodes to bytes that are not UTF-8
      {"tolvo_", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    EXPECT_EQ(TolvoIdentifier::path(c.identifier), c.path);
  }
}

TEST(TolvoIdentifierTest, DecodingNamesTheRootAFolderAFileOrNothing) {
  struct Case {
    std::string identifier;
    // False means decode() must return an error; path and isDirectory are then not compared with a
    // decoded value.
    bool named;
    std::string path;
    bool isDirectory;
  };
  const Case cases[] = {
      {"root", true, "", true},
      {fp::NSFileProviderRootContainerItemIdentifier, true, "", true},
      {fp::NSFileProviderWorkingSetContainerItemIdentifier, true, "", true},
      {"tolvo_ZDph", true, "a", true},
      {"tolvo_ZDovYS9iLw", true, "a/b", true},  // d:/a/b/
      {"tolvo_ZDo", true, "", true},            // d: with no path is the root folder
      {"tolvo_ZjphL2IudHh0", true, "a/b.txt", false},
      {"tolvo_Zjo_Pj4", true, "?>>", false},
      // Never the root in their place.
      {fp::NSFileProviderTrashContainerItemIdentifier, false, "", false},
      {"somebody-elses-id", false, "", false},
      {"tolvo_Zjo", false, "", false},   // f: names no file
      {"tolvo_Zjov", false, "", false},  // f:/ neither
      {"tolvo_eDph", false, "", false},  // x:a, a kind of neither
      {"tolvo_YWJj", false, "", false},  // no ":"
      {"tolvo_!!!", false, "", false},
      {"tolvo_Z", false, "", false},
      {"tolvo_wyg", false, "", false},
      {"tolvo_", false, "", false},
      {"", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    const auto decoded = TolvoIdentifier::decode(c.identifier);
    // Has to be an ASSERT: the lines below dereference the result or read its error according to
    // this answer, so a mismatch must end the test here.
    ASSERT_EQ(decoded.has_value(), c.named);
    const auto folder = TolvoIdentifier::decodeFolder(c.identifier);
    // decodeFolder() succeeds only for identifiers that decode and name a folder.
    // "tolvo_ZjphL2IudHh0" is "f:a/b.txt", so decode() accepts it while decodeFolder() refuses it.
    EXPECT_EQ(folder.has_value(), c.named && c.isDirectory);
    // Refused identifiers must carry the file provider's own error domain and code and also a
    // failure reason. The continue keeps the loop from dereferencing an empty result.
    if (!decoded) {
      EXPECT_EQ(decoded.error().domain(), fp::NSFileProviderErrorDomain);
      EXPECT_EQ(decoded.error().code(), fp::NSFileProviderErrorNoSuchItem);
      EXPECT_TRUE(decoded.error().localizedFailureReason());
      continue;
    }
    EXPECT_EQ(decoded->path, c.path);
    EXPECT_EQ(decoded->isDirectory, c.isDirectory);
    if (c.isDirectory) {
      // The root folder's path is the empty string, so the fallback is a text that equals no
      // expected path. With an empty fallback a refused root would pass as a decoded one.
      EXPECT_EQ(folder.value_or("<refused>"), c.path);
    } else {
      // A file identifier handed in where a folder is needed gets the same code as an unknown
      // item, not a separate one.
      EXPECT_EQ(folder.error().code(), fp::NSFileProviderErrorNoSuchItem);
    }
  }
}

TEST(TolvoIdentifierTest, FolderIdentifiersMatchTheBridges) {
  // Slashes at either end are trimmed before encoding, so "/a/b/" and "a/b" give one identifier.
  // When nothing is left, the result is the system's root container identifier and not the
  // encoding of a bare "d:", although decode() accepts that spelling as the root too.
  EXPECT_EQ(TolvoIdentifier::directoryIdentifier("a"), "tolvo_ZDph");
  EXPECT_EQ(TolvoIdentifier::directoryIdentifier("a/b"), "tolvo_ZDphL2I");
  EXPECT_EQ(TolvoIdentifier::directoryIdentifier("/a/b/"), "tolvo_ZDphL2I");
  EXPECT_EQ(TolvoIdentifier::directoryIdentifier(""), fp::NSFileProviderRootContainerItemIdentifier);
  EXPECT_EQ(TolvoIdentifier::directoryIdentifier("/"), fp::NSFileProviderRootContainerItemIdentifier);
  // The parent is the path up to its last slash: "a/b/c" gives the folder "a/b". A name without a
  // slash has the root as its parent, and the root is its own parent.
  EXPECT_EQ(TolvoIdentifier::parentDirectoryIdentifier("top.txt"), fp::NSFileProviderRootContainerItemIdentifier);
  EXPECT_EQ(TolvoIdentifier::parentDirectoryIdentifier("a/b/c"), TolvoIdentifier::directoryIdentifier("a/b"));
  EXPECT_EQ(TolvoIdentifier::parentDirectoryIdentifier("/"), fp::NSFileProviderRootContainerItemIdentifier);

  // Both directions against the bridge for paths of every Base64 remainder,
  // the URL-safe letters, spaces and characters beyond ASCII.
  for (const std::string path : {"docs", "a/b", "ab/cd", "abc/def", "~~~", "??", "Fotos 2024/Ärger ü.jpg",
                                 "деревья/🌲.png", "x/y/z/w"}) {
    SCOPED_TRACE(path);
    // The encoded bytes include the two of the "d:" prefix, so "docs" makes 6, "a/b" 5 and "ab/cd"
    // 7, which leaves the remainders 0, 2 and 1 when divided by three. The identifier must equal
    // the bridge's character for character, since either side may have to read what the other
    // made.
    EXPECT_EQ(TolvoIdentifier::directoryIdentifier(path), bridge_id(path, true));
    EXPECT_EQ(TolvoIdentifier::path(bridge_id(path, true)), path);
    EXPECT_EQ(TolvoIdentifier::path(bridge_id(path, false)), path);
  }
}

// Builds a record as the bridge would name it. For "a/b.txt" the last slash is at 1, so the parent
// is the folder id of "a" and the name is "b.txt". Without a slash the parent is "root" and the
// name is the whole path; an empty path gets "root" as both id and parent, and an empty name.
ItemMetaPayload record(std::string path, bool is_directory) {
  ItemMetaPayload m;
  m.path = std::move(path);
  m.is_directory = is_directory;
  m.id = m.path.empty() ? "root" : bridge_id(m.path, is_directory);
  const auto slash = m.path.rfind('/');
  m.parent_id = slash == std::string::npos ? "root" : bridge_id(m.path.substr(0, slash), true);
  m.name = slash == std::string::npos ? m.path : m.path.substr(slash + 1);
  m.modified_time = 1700000000;
  return m;
}

class ItemModel : public ExtensionWorld {
 protected:
  // Rewrites the whole configuration. With no value the read_only key is left out altogether,
  // which is a different input from false; with true the text ends in ,"read_only":true}.
  void set_read_only(std::optional<bool> value) {
    std::string extra = value ? std::string(R"(,"read_only":)") + (*value ? "true" : "false") : "";
    write("Library/Group Containers/" + std::string(kGroup) + "/config.json",
          R"({"domain":"d","region":"r","access_key":"a","secret_key":"s","bucket":"b","display_name":"Tolvo Bucket")" +
              extra + "}");
  }
};

TEST_F(ItemModel, CapabilitiesAndContentPolicies) {
  struct Case {
    std::string name;
    ItemMetaPayload meta;
    // Expected raw capability values. The writable one applies both when the read_only key is
    // missing and when it is false.
    std::uint64_t writable, read_only;
    fp::NSFileProviderContentPolicy policy;
  };
  auto cached = record("a/b.txt", false);
  cached.is_cached_locally = true;
  auto kept = cached;
  // Copied from the cached record, so this file is cached as well. It still expects 47 and not
  // 111: keep_downloaded takes away the 64 that caching alone adds, and in read-only mode the
  // value is 1 instead of 65.
  kept.keep_downloaded = true;
  const std::vector<Case> cases = {
      {"root", record("", true), 3, 1, fp::NSFileProviderContentPolicyDownloadLazily},
      {"folder", record("a", true), 47, 1, fp::NSFileProviderContentPolicyInherited},
      {"file", record("a/b.txt", false), 47, 1, fp::NSFileProviderContentPolicyDownloadLazily},
      {"cached file", cached, 111, 65, fp::NSFileProviderContentPolicyDownloadLazily},
      {"kept file", kept, 47, 1, fp::NSFileProviderContentPolicyDownloadEagerlyAndKeepDownloaded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The switch is read for every call: an item made before the change follows it.
    const TolvoFileProviderItem item(c.meta);
    // Goes from no key to true to false on one item, so the return to the writable value shows
    // that the read-only answer was not kept.
    set_read_only(std::nullopt);
    EXPECT_EQ(item.capabilities().rawValue, c.writable);
    set_read_only(true);
    EXPECT_EQ(item.capabilities().rawValue, c.read_only);
    set_read_only(false);
    EXPECT_EQ(item.capabilities().rawValue, c.writable);
    EXPECT_EQ(item.contentPolicy(), c.policy);
  }
}

TEST_F(ItemModel, RootAndParentIdentifiers) {
  // The configuration written here carries the display name that the root's filename is compared
  // with; the record's own name is empty for the root.
  set_read_only(std::nullopt);
  auto root = record("", true);
  root.id = "tolvo_anything";  // the root is known by its path, whatever its id says
  const TolvoFileProviderItem r(root);
  EXPECT_EQ(r.itemIdentifier(), fp::NSFileProviderRootContainerItemIdentifier);
  EXPECT_EQ(r.parentItemIdentifier(), fp::NSFileProviderRootContainerItemIdentifier);
  EXPECT_EQ(r.filename(), "Tolvo Bucket");
  EXPECT_EQ(r.extendedAttributes().at("user.tolvo.s3.path"), "");

  const TolvoFileProviderItem top(record("top.txt", false));
  // The Base64 part is "f:top.txt", so a file keeps the id its record was given.
  EXPECT_EQ(top.itemIdentifier(), "tolvo_Zjp0b3AudHh0");
  EXPECT_EQ(top.parentItemIdentifier(), fp::NSFileProviderRootContainerItemIdentifier);
  EXPECT_EQ(top.filename(), "top.txt");
  const TolvoFileProviderItem deep(record("a/b/c.txt", false));
  EXPECT_EQ(deep.parentItemIdentifier(), TolvoIdentifier::directoryIdentifier("a/b"));
}

TEST_F(ItemModel, PropertiesOfAFileAndAFolder) {
  // Fills the optional fields of the record, so that each has to show up in the user info or the
  // extended attributes below.
  auto meta = record("docs/report.pdf", false);
  meta.size = 1234;
  meta.etag = "abc";
  meta.content_type = "application/pdf";
  meta.metadata = {{"sha256", "f00"}, {"originalfilename", "A/B.pdf"}};
  meta.is_cached_locally = true;
  const TolvoFileProviderItem file(meta);
  // The type is the generic data type even though the record says application/pdf; the recorded
  // content type is passed on only through the user info and the attributes.
  EXPECT_EQ(file.contentType(), fp::UTType::data());
  EXPECT_EQ(file.documentSize(), 1234u);
  EXPECT_EQ(file.contentModificationDate(), fp::dateSince1970(1700000000));
  EXPECT_EQ(file.creationDate(), fp::dateSince1970(1700000000));
  // The etag serves as both the content and the metadata version.
  EXPECT_EQ(file.itemVersion(), (fp::NSFileProviderItemVersion{"abc", "abc"}));
  EXPECT_TRUE(file.isUploaded());
  EXPECT_TRUE(file.isDownloaded());
  EXPECT_TRUE(file.isMostRecentVersionDownloaded());

  const auto info = file.userInfo().value();
  // Each metadata entry becomes a key of its own under "s3.meta.", while the extended attributes
  // below hold the whole map as one JSON text, with sorted keys and "/" written as "\/".
  const fp::NSFileProviderUserInfo expected_info = {
      {"s3.path", std::string("docs/report.pdf")},
      {"s3.is_directory", false},
      {"s3.is_cached_locally", true},
      {"s3.keep_downloaded", false},
      {"s3.modified_time", fp::dateSince1970(1700000000)},
      {"s3.etag", std::string("abc")},
      {"s3.content_type", std::string("application/pdf")},
      {"s3.meta.sha256", std::string("f00")},
      {"s3.meta.originalfilename", std::string("A/B.pdf")},
  };
  EXPECT_EQ(info, expected_info);
  EXPECT_EQ(file.extendedAttributes(),
            (fp::NSFileProviderExtendedAttributes{
                {"user.tolvo.s3.path", "docs/report.pdf"},
                {"user.tolvo.s3.etag", "abc"},
                {"user.tolvo.s3.content_type", "application/pdf"},
                {"user.tolvo.s3.metadata_json", R"({"originalfilename":"A\/B.pdf","sha256":"f00"})"}}));

  // A folder: no size, the folder type, a version from its time; empty etag
  // and type leave their entries out, an empty map its attribute.
  auto folder_meta = record("docs", true);
  folder_meta.etag = "";
  folder_meta.content_type = "";
  const TolvoFileProviderItem folder(folder_meta);
  EXPECT_EQ(folder.contentType(), fp::UTType::folder());
  EXPECT_FALSE(folder.documentSize());
  EXPECT_EQ(folder.itemVersion().contentVersion, "");  // an empty etag still counts as present
  EXPECT_FALSE(folder.userInfo()->contains("s3.etag"));
  EXPECT_FALSE(folder.userInfo()->contains("s3.content_type"));
  // Only the path is left. The comparison is with the whole map, so an attribute written with an
  // empty value would fail it.
  EXPECT_EQ(folder.extendedAttributes(), (fp::NSFileProviderExtendedAttributes{{"user.tolvo.s3.path", "docs"}}));
  // A missing etag is not the same as an empty one: only now does the version fall back to the
  // modification time, written as whole seconds in decimal.
  folder_meta.etag.reset();
  EXPECT_EQ(TolvoFileProviderItem(folder_meta).itemVersion(),
            (fp::NSFileProviderItemVersion{"1700000000", "1700000000"}));
}

}  // namespace
}  // namespace tolvo::extension::test
