// The mount's two pure pieces: the errno values the extension's errors read
// as, and what the item table answers from enumerations.
#include <gtest/gtest.h>

#include <cerrno>

#include "extension/daemon/item_description.h"
#include "extension/mount/errno_map.h"
#include "extension/mount/item_table.h"

namespace tolvo::extension::mount {
namespace {

namespace fp = platform::fileprovider;

TEST(ErrnoMapTest, EachErrorTheExtensionHandsOverReadsAsTheErrnoAShellUserExpects) {
  fp::NSError cocoaWithPosix(fp::NSCocoaErrorDomain, fp::NSFileWriteUnknownError);
  cocoaWithPosix.setUnderlyingError(fp::NSError(fp::NSPOSIXErrorDomain, ENOSPC));
  fp::NSError wrappedBridgeFailure(fp::NSFileProviderErrorDomain, fp::NSFileProviderErrorServerUnreachable);
  wrappedBridgeFailure.setUnderlyingError(fp::NSError("TolvoFileProviderExtension.BraskBridgeError", 0));
  const struct {
    const char* what;
    fp::NSError error;
    int expected;
  } cases[] = {
      {"read-only domain", fp::NSError(fp::NSCocoaErrorDomain, fp::NSFileWriteNoPermissionError), EROFS},
      {"read-only volume", fp::NSError(fp::NSCocoaErrorDomain, fp::NSFileWriteVolumeReadOnlyError), EROFS},
      {"name refused", fp::NSError(fp::NSCocoaErrorDomain, fp::NSFileWriteInvalidFileNameError), EINVAL},
      {"no such file", fp::NSError(fp::NSCocoaErrorDomain, fp::NSFileReadNoSuchFileError), ENOENT},
      {"no read permission", fp::NSError(fp::NSCocoaErrorDomain, fp::NSFileReadNoPermissionError), EACCES},
      {"exists", fp::NSError(fp::NSCocoaErrorDomain, fp::NSFileWriteFileExistsError), EEXIST},
      {"file error with errno", cocoaWithPosix, ENOSPC},
      {"undecodable answer", fp::NSError(fp::NSCocoaErrorDomain, fp::NSCoderReadCorruptError), EIO},
      {"identifier names another item", fp::NSError(fp::NSFileProviderErrorDomain, fp::NSFileProviderErrorNoSuchItem),
       ENOENT},
      {"bridge failure", wrappedBridgeFailure, EIO},
      {"posix", fp::NSError(fp::NSPOSIXErrorDomain, ENOTEMPTY), ENOTEMPTY},
      {"posix without a code", fp::NSError(fp::NSPOSIXErrorDomain, 0), EIO},
      {"foreign domain", fp::NSError("SomethingElse", ENOENT), EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errno_for(c.error), c.expected);
  }
}

daemon::ItemPtr file(const std::string& name) {
  return std::make_shared<daemon::ItemDescription>("id-" + name, "parent", name, fp::UTType::data());
}
daemon::ItemPtr folder(const std::string& name) {
  return std::make_shared<daemon::ItemDescription>("id-" + name, "parent", name, fp::UTType::folder());
}

TEST(ItemTableTest, AFreshListingAnswersNamesAndTheirAbsenceWithoutAsking) {
  ItemTable table(std::chrono::hours(1));
  EXPECT_EQ(table.lookup("docs/a.txt").known, Known::kUnknown);
  table.put_listing("docs", {file("a.txt"), folder("sub")});
  auto a = table.lookup("docs/a.txt");
  ASSERT_EQ(a.known, Known::kFound);
  EXPECT_FALSE(a.item->folder);
  EXPECT_EQ(a.item->path, "docs/a.txt");
  EXPECT_TRUE(table.lookup("docs/sub").item->folder);
  EXPECT_EQ(table.lookup("docs/new.txt").known, Known::kAbsent);
  // Below a folder not listed yet, nothing is known.
  EXPECT_EQ(table.lookup("docs/sub/x").known, Known::kUnknown);
}

TEST(ItemTableTest, AListingForgetsWhatVanishedWithEverythingBelowIt) {
  ItemTable table(std::chrono::hours(1));
  table.put_listing("", {folder("docs"), file("top.txt")});
  table.put_listing("docs", {file("a.txt")});
  table.put_listing("", {file("top.txt")});
  EXPECT_EQ(table.lookup("docs").known, Known::kAbsent);
  EXPECT_EQ(table.lookup("docs/a.txt").known, Known::kUnknown);
  EXPECT_FALSE(table.listing("docs"));
  ASSERT_TRUE(table.listing(""));
  EXPECT_EQ(table.listing("")->size(), 1u);
}

TEST(ItemTableTest, ChangesMadeThroughTheMountShowInTheListingsAtOnce) {
  ItemTable table(std::chrono::hours(1));
  table.put_listing("", {folder("docs")});
  table.put_listing("docs", {file("a.txt")});
  table.put("docs/b.txt", file("b.txt"));
  table.remove("docs/a.txt");
  auto docs = table.listing("docs");
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ(docs->front().path, "docs/b.txt");
  // A folder that turned into a file loses what was known below it.
  table.put("docs", file("docs"));
  EXPECT_EQ(table.lookup("docs/b.txt").known, Known::kUnknown);
  EXPECT_FALSE(table.lookup("docs").item->folder);
}

TEST(ItemTableTest, WhatIsKnownGoesStaleAndIsAskedForAgain) {
  ItemTable table(std::chrono::milliseconds(0));
  table.put_listing("", {file("top.txt")});
  EXPECT_EQ(table.lookup("top.txt").known, Known::kUnknown);
  EXPECT_EQ(table.lookup("other.txt").known, Known::kUnknown);
  EXPECT_FALSE(table.listing(""));
}

}  // namespace
}  // namespace tolvo::extension::mount
