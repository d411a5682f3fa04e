// Foundation's small values: errors and their texts, ISO 8601 times, Base64,
// UUIDs, Finder-like name order, uniform types and progress objects.
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <set>
#include <thread>

#include "platform/fileprovider/base64.h"
#include "platform/fileprovider/iso8601_date_formatter.h"
#include "platform/fileprovider/ns_error.h"
#include "platform/fileprovider/ns_progress.h"
#include "platform/fileprovider/string_compare.h"
#include "platform/fileprovider/ut_type.h"
#include "platform/fileprovider/uuid.h"

namespace tolvo::platform::fileprovider {
namespace {

// Pins down Foundation behaviour that callers rely on: exact texts, codes, orderings and bit
// values. Errors come first, then dates, Base64, identifiers, name comparison, type conformance
// and progress. The value tests are mostly tables of input and expected result, so a new rule is
// added as a row. The progress test instead follows one object through a sequence of changes,
// where the order of calls decides what the observer sees.
TEST(NSErrorTest, DescriptionsComeFromTheEntryOrTheDomainsTexts) {
  NSError plain("TolvoFileProviderExtension.BraskBridgeError", 0);
  EXPECT_EQ(plain.localizedDescription(),
            "The operation couldn’t be completed. (TolvoFileProviderExtension.BraskBridgeError error 0.)");

  NSError readOnly(NSCocoaErrorDomain, NSFileWriteNoPermissionError);
  // A description set on the error wins over the text that its domain and code would give.
  readOnly.setLocalizedDescription("This FileProvider domain is read-only.");
  EXPECT_EQ(readOnly.localizedDescription(), "This FileProvider domain is read-only.");

  // Nothing is set on these errors, so the text is looked up by domain and code. An unknown domain
  // gets the general sentence with domain and code, as above.
  EXPECT_EQ(NSError(NSCocoaErrorDomain, NSCoderReadCorruptError).localizedDescription(),
            "The data couldn’t be read because it isn’t in the correct format.");
  EXPECT_EQ(NSError(NSCocoaErrorDomain, NSCoderValueNotFoundError).localizedDescription(),
            "The data couldn’t be read because it is missing.");
  EXPECT_EQ(NSError(NSFileProviderErrorDomain, NSFileProviderErrorSyncAnchorExpired).code(), -1002);

  // Wrapping keeps the error underneath and any value it was converted from.
  NSError wrapped(NSFileProviderErrorDomain, NSFileProviderErrorServerUnreachable);
  // The setters return the error, so they can be chained. The payload is stored as std::string on
  // purpose: any_cast needs the exact type and would throw for a plain literal.
  wrapped.setUnderlyingError(plain).setBridgedValue(std::string("payload"));
  ASSERT_TRUE(wrapped.underlyingError());
  EXPECT_EQ(wrapped.underlyingError()->domain(), "TolvoFileProviderExtension.BraskBridgeError");
  EXPECT_EQ(std::any_cast<std::string>(wrapped.bridgedValue()), "payload");
}

// The same errno maps to different codes by direction: ENOENT is NSFileReadNoSuchFileError when
// reading and NSFileNoSuchFileError when writing. Numbers without a code of their own, such as
// EISDIR on a read or EIO on a write, end in the unknown error for that direction.
TEST(NSErrorTest, FileErrorsFollowFoundationsErrnoMapping) {
  struct Case {
    int err;
    bool write;
    long code;
  };
  const Case cases[] = {
      {ENOENT, false, NSFileReadNoSuchFileError}, {EACCES, false, NSFileReadNoPermissionError},
      {EISDIR, false, NSFileReadUnknownError},    {ENOENT, true, NSFileNoSuchFileError},
      {EACCES, true, NSFileWriteNoPermissionError}, {EEXIST, true, NSFileWriteFileExistsError},
      {ENOSPC, true, NSFileWriteOutOfSpaceError},   {EROFS, true, NSFileWriteVolumeReadOnlyError},
      {EIO, true, NSFileWriteUnknownError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.err) + (c.write ? " write" : " read"));
    const NSError e = c.write ? NSError::fileWriteError(c.err, "/x/y/a.txt")
                              : NSError::fileReadError(c.err, "/x/y/a.txt");
    EXPECT_EQ(e.domain(), NSCocoaErrorDomain);
    EXPECT_EQ(e.code(), c.code);
    ASSERT_TRUE(e.underlyingError());
    EXPECT_EQ(e.underlyingError()->domain(), NSPOSIXErrorDomain);
    // The original errno survives in the underlying POSIX error, so the broad unknown codes lose
    // no detail.
    EXPECT_EQ(e.underlyingError()->code(), c.err);
    // The text quotes the last path component in curly quotes, not the whole path.
    EXPECT_NE(e.localizedDescription().find("“a.txt”"), std::string::npos) << e.localizedDescription();
  }
}

TEST(ISO8601, InternetDateTimeWithMilliseconds) {
  const NSISO8601DateFormatter f(NSISO8601DateFormatWithInternetDateTime | NSISO8601DateFormatWithFractionalSeconds);
  // The internet date-time set is 1907, and fractional seconds add 2048.
  EXPECT_EQ(f.formatOptions(), 3955u);
  struct Case {
    double seconds;
    const char* text;
  };
  // The last row lands on 29 February 2000, a leap day because 2000 is divisible by 400.
  const Case cases[] = {
      {1741064767.890, "2025-03-04T05:06:07.890Z"},
      {0.0, "1970-01-01T00:00:00.000Z"},
      {1741064767.9999, "2025-03-04T05:06:07.999Z"},  // cut, never carried into the next second
      {951782400.5, "2000-02-29T00:00:00.500Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.string(Date(std::chrono::duration<double>(c.seconds))), c.text);
  }
  // Without options the formatter leaves out the fraction.
  EXPECT_EQ(NSISO8601DateFormatter().string(dateSince1970(1700000000)), "2023-11-14T22:13:20Z");
}

// Three bytes become four letters, so "d:a" needs no fill, while the five bytes of "d:a/b" leave a
// group of two and need one "=".
TEST(Base64, EncodesAndDecodesStrictly) {
  EXPECT_EQ(base64EncodedString("d:a"), "ZDph");
  EXPECT_EQ(base64EncodedString("d:a/b"), "ZDphL2I=");
  EXPECT_EQ(base64EncodedString("f:?>>"), "Zjo/Pj4=");
  EXPECT_EQ(base64EncodedString(""), "");
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // Bad input gives no value rather than the part decoded so far. Empty text is valid and gives
  // empty bytes, which is not the same as no value. "Z===" fails because one letter carries six
  // bits, less than a byte.
  const Case cases[] = {
      {"ZDph", "d:a"},       {"ZDphL2I=", "d:a/b"},  {"Zjo/Pw==", "f:??"}, {"", ""},
      {"ZDph=", std::nullopt},  // not a multiple of four
      {"ZDp", std::nullopt},     {"ZD=h", std::nullopt},  // fill inside a group
      {"Zg==ZDph", std::nullopt},                        // fill before the last group
      {"Z===", std::nullopt},    {"ZDp-", std::nullopt},   // URL-safe letters are not standard
      {"ZD h", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dataFromBase64Encoded(c.text), c.bytes);
  }
  // Covers each byte value, including zero, so neither direction may treat the data as
  // zero-terminated. The 256 bytes are 85 groups of three and one byte over, which also exercises
  // the double fill.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(dataFromBase64Encoded(base64EncodedString(all)), all);
}

TEST(UUIDTest, UpperCaseVersionFourTexts) {
  // The fixed 4 is the version, and [89AB] holds the two variant bits. The match covers the whole
  // text, so lower case or extra characters fail.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string s = UUID().uuidString();
    ASSERT_TRUE(std::regex_match(s, form)) << s;
    seen.insert(s);
  }
  // A set drops duplicates, so a full count means that no identifier was repeated.
  EXPECT_EQ(seen.size(), 1000u);
}

// A run of digits counts as one number: "a2" sorts before "a10", and "x9/y" before "x10" because 9
// < 10 settles it before the slash matters. NSOrderedSame does not mean equal text, as "x007" and
// "x7" show. The twenty-digit row exceeds a signed 64-bit integer, and "z" before "é" shows that
// the accent is not folded to "e".
TEST(LocalizedStandardCompare, NumbersByValueLettersWithoutCase) {
  struct Case {
    const char* a;
    const char* b;
    ComparisonResult r;
  };
  const Case cases[] = {
      {"a2", "a10", NSOrderedAscending},    {"a10", "a2", NSOrderedDescending},
      {"File", "file", NSOrderedSame},      {"B", "a", NSOrderedDescending},
      {"a", "ab", NSOrderedAscending},      {"", "", NSOrderedSame},
      {"x007", "x7", NSOrderedSame},        {"x9/y", "x10", NSOrderedAscending},
      {"a/b", "a/B", NSOrderedSame},        {"z", "é", NSOrderedAscending},
      {"12345678901234567890", "9", NSOrderedDescending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(localizedStandardCompare(c.a, c.b), c.r);
  }
}

// Conformance includes the type itself, passes through parents (folder, directory, item) and does
// not run backwards. An unknown identifier conforms to nothing assumed, not even to item.
TEST(UTTypeTest, ConformanceOfTheBasicTypes) {
  EXPECT_TRUE(UTType::folder().conforms(UTType::folder()));
  EXPECT_TRUE(UTType::folder().conforms(UTType::directory()));
  EXPECT_TRUE(UTType::folder().conforms(UTType::item()));
  EXPECT_FALSE(UTType::folder().conforms(UTType::data()));
  EXPECT_TRUE(UTType::data().conforms(UTType::item()));
  EXPECT_FALSE(UTType::data().conforms(UTType::folder()));
  EXPECT_FALSE(UTType::directory().conforms(UTType::folder()));
  EXPECT_FALSE(UTType("com.example.thing").conforms(UTType::item()));
  EXPECT_EQ(UTType::folder().identifier(), "public.folder");
  EXPECT_EQ(UTType::data().identifier(), "public.data");
}

TEST(NSProgressTest, CountsObserversAndPublishing) {
  NSProgress p(5);
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  std::thread::id observer_thread;
  // The observer calls getters on the object that is notifying it, so notification must not happen
  // while a lock those getters need is held.
  const auto handle = p.addObserver([&](const NSProgress& changed) {
    seen.emplace_back(changed.completedUnitCount(), changed.totalUnitCount());  // reads under no lock
    observer_thread = std::this_thread::get_id();
  });
  p.setCompletedUnitCount(2);
  // Observers run on the thread that makes the change. The join makes the observer's writes
  // visible here, so the captured variables need no mutex.
  std::thread([&] { p.setTotalUnitCount(10); }).join();
  EXPECT_NE(observer_thread, std::this_thread::get_id());  // the changing thread
  p.removeObserver(handle);
  p.setCompletedUnitCount(10);
  // The change to 10 completed units came after the removal and is absent. The second pair still
  // has 2 completed because just the total had changed.
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 5}, {2, 10}}));
  EXPECT_DOUBLE_EQ(p.fractionCompleted(), 1.0);
  // A total of zero gives 0.0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(NSProgress(0).fractionCompleted(), 0.0);

  EXPECT_FALSE(p.isPublished());
  p.setKind(NSProgressKindFile);
  p.setFileOperationKind(NSProgressFileOperationKindDownloading);
  p.setFileURL(std::filesystem::path("/a/b"));
  p.publish();
  EXPECT_TRUE(p.isPublished());
  p.unpublish();
  EXPECT_FALSE(p.isPublished());
  // Unpublishing ends visibility but leaves the kind and the operation set.
  EXPECT_EQ(p.kind(), "NSProgressKindFile");
  EXPECT_EQ(p.fileOperationKind(), "NSProgressFileOperationKindDownloading");
}

}  // namespace
}  // namespace tolvo::platform::fileprovider
