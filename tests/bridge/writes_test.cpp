// The write side's pure pieces: body progress, the parts read by offset, request
// documents, the upload metadata values and the names the operations choose.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge/src/metadata/upload_headers.h"
#include "bridge/src/ops/namespace_ops.h"
#include "bridge/src/ops/transfer.h"
#include "bridge/src/storage/object_writes.h"
#include "bridge/src/storage/part_digests.h"
#include "bridge/src/storage/part_reader.h"
#include "bridge/src/storage/progress_reader.h"
#include "common/cancel_token.h"
#include "common/hashing.h"
#include "common/unique_fd.h"
#include "tests/bridge/bridge_test_util.h"

namespace tolvo::bridge {
namespace {

using Reports = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

void read_all(storage::ProgressReader& reader, std::size_t step) {
  std::string buffer(step, '\0');
  while (reader.read(buffer) != 0) {
  }
}

TEST(ProgressReader, ReportsEveryQuarterMebibyteAndAgainAtTheEnd) {
  Reports seen;
  auto sink = [&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); };
  const std::string body(1048576, 'b');
  storage::ProgressReader whole(sink, body, 0, body.size());
  read_all(whole, 65536);
  EXPECT_EQ(seen, (Reports{{262144, 1048576}, {524288, 1048576}, {786432, 1048576}, {1048576, 1048576},
                           {1048576, 1048576}}));

  // A part counts on top of the parts before it.
  seen.clear();
  storage::ProgressReader part(sink, body, 16777216, 50000000);
  std::string buffer(4096, '\0');
  std::uint64_t read = 0;
  while (seen.empty()) read += part.read(buffer);
  EXPECT_EQ(read, 262144u);
  EXPECT_EQ(seen.front(), (std::pair<std::uint64_t, std::uint64_t>{17039360, 50000000}));

  // Nothing read: no report of its own; no sink: nothing at all.
  seen.clear();
  storage::ProgressReader empty(sink, std::string_view(), 0, 0);
  EXPECT_EQ(empty.read(buffer), 0u);
  EXPECT_TRUE(seen.empty());
  storage::ProgressReader silent({}, body, 0, body.size());
  read_all(silent, 65536);

  EXPECT_EQ(storage::saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
}

TEST(PartDigests, HashTheWholeAndEveryPartFromOnePass) {
  test::ScratchDir dir;
  struct Case {
    std::size_t size;
    std::size_t part_bytes;
  };
  // Parts shorter, equal to and longer than one read of the pass, and
  // boundaries that fall inside reads.
  const Case cases[] = {{40, 16}, {32, 16}, {0, 16}, {3 * 1048576 + 5, 1048576 + 3}, {1048576, 4 * 1048576}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.part_bytes));
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
    const auto file = dir.path() / "file";
    test::write_text(file, bytes);
    const common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    auto got = storage::digest_file_parts(fd.get(), c.part_bytes);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->bytes, c.size);
    EXPECT_EQ(got->sha256_hex, common::sha256_hex(bytes));
    std::vector<std::string> expected;
    for (std::size_t at = 0; at < c.size; at += c.part_bytes) {
      expected.push_back(common::sha256_hex(std::string_view(bytes).substr(at, c.part_bytes)));
    }
    EXPECT_EQ(got->part_sha256s, expected);
  }
  EXPECT_FALSE(storage::digest_file_parts(-1, 16));
}

// One part of a file through its reader, 4 KiB at a time as the client asks.
struct PartRead {
  std::string handed;
  std::size_t reported = 0;
  std::optional<common::Error> error;
};

PartRead read_part(int fd, std::uint64_t offset, std::uint64_t length, const std::string& digest,
                   const common::CancelToken& cancel, const std::function<void(std::size_t)>& between = {}) {
  PartRead out;
  storage::PartReader reader(fd, offset, length, digest, cancel, {common::Code::kFailedPrecondition, "changed"},
                             [&](std::size_t n) { out.reported += n; });
  std::string buffer(4096, '\0');
  while (true) {
    if (between) between(out.handed.size());
    auto got = reader.read(buffer);
    if (!got) {
      out.error = got.error();
      EXPECT_EQ(reader.failure(), got.error());
      return out;
    }
    if (*got == 0) return out;
    out.handed.append(buffer.data(), *got);
  }
}

TEST(PartReader, HandsOutThePartOnlyWhenItIsWhatWasHashed) {
  test::ScratchDir dir;
  const auto file = dir.path() / "file";
  std::string bytes(2 * 1048576, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + (i >> 12));
  const std::uint64_t offset = 300000, length = 700000;  // three buffers, the last one short
  const std::string part = bytes.substr(offset, length);
  const std::string digest = common::sha256_hex(part);
  const common::CancelToken never;

  auto fresh = [&] {
    test::write_text(file, bytes);
    return common::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  };
  {
    auto fd = fresh();
    const PartRead whole = read_part(fd.get(), offset, length, digest, never);
    EXPECT_FALSE(whole.error);
    EXPECT_TRUE(whole.handed == part);
    EXPECT_EQ(whole.reported, length);
  }
  struct Case {
    std::string name;
    std::function<void(int fd)> change;  // made once the first bytes are out
  };
  const Case cases[] = {
      {"a byte near the end rewritten",
       [&](int fd) { ASSERT_EQ(::pwrite(fd, "!", 1, static_cast<off_t>(offset + length - 10)), 1); }},
      {"cut short inside the part",
       [&](int fd) { ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(offset + 600000)), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(file, bytes);
    const common::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    const PartRead got = read_part(fd.get(), offset, length, digest, never, [&](std::size_t handed) {
      if (handed == 4096) c.change(fd.get());
    });
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message, "changed");
    // The storage never got the whole part: its last buffer was held back.
    EXPECT_LT(got.handed.size(), length);
    EXPECT_TRUE(got.handed == part.substr(0, got.handed.size()));
  }
  {
    auto fd = fresh();
    const PartRead wrong = read_part(fd.get(), offset, length, common::sha256_hex("other"), never);
    ASSERT_TRUE(wrong.error);
    EXPECT_EQ(wrong.error->message, "changed");
    EXPECT_LT(wrong.handed.size(), length);
  }
  {
    auto fd = fresh();
    common::CancelToken cancel;
    const PartRead stopped = read_part(fd.get(), offset, length, digest, cancel, [&](std::size_t handed) {
      if (handed == 8192) cancel.cancel();
    });
    ASSERT_TRUE(stopped.error);
    EXPECT_EQ(stopped.error->code, common::Code::kCancelled);
    EXPECT_EQ(stopped.handed.size(), 8192u);
  }
}

TEST(RequestDocuments, CompletionAndErrorAnswers) {
  EXPECT_EQ(storage::completion_document({{1, "abc"}, {2, "def"}}),
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"abc\"</ETag></Part><Part>"
            "<PartNumber>2</PartNumber><ETag>\"def\"</ETag></Part></CompleteMultipartUpload>");
  // Whether a 2xx answer confirms a write depends on its root element alone.
  struct Case {
    const char* body;
    std::optional<std::string> root;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code></Error>", "Error"},
      {"<Error><Code>SlowDown</Code>", "Error"},  // cut off: still an error answer
      {"<CopyObjectResult><ETag>\"x\"</ETag></CopyObjectResult>", "CopyObjectResult"},
      // Blanks kept the connection alive while the storage worked.
      {"  \r\n <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CopyObjectResult/>", "CopyObjectResult"},
      {"<s3:CopyObjectResult xmlns:s3=\"http://s3.amazonaws.com/doc/2006-03-01/\"/>", "CopyObjectResult"},
      {"<CompleteMultipartUploadResult><Error/></CompleteMultipartUploadResult>", "CompleteMultipartUploadResult"},
      {"<!DOCTYPE html><html><body>Welcome</body></html>", "html"},
      {"OK", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(storage::xml_root_name(c.body), c.root);
  }
}

TEST(UploadNames, ContentTypesAndTemporaryNames) {
  const std::pair<const char*, const char*> types[] = {
      {"Photo.JPG", "image/jpeg"},     {"a.jpeg", "image/jpeg"},
      {"archive.tar.gz", "application/octet-stream"},
      {".profile", "application/octet-stream"}, {"notes", "application/octet-stream"},
      {"clip.MoV", "video/quicktime"}, {"x.m4v", "video/x-m4v"},
      {"bad\xff.txt", "application/octet-stream"}, {"t.txt", "text/plain"},
  };
  for (const auto& [name, type] : types) EXPECT_EQ(ops::content_type_for(name), type) << name;

  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(ops::download_temp_name("report.pdf", 3, 255), "report." + pid + "-3.part");
  EXPECT_EQ(ops::download_temp_name("notes", 0, 255), "notes." + pid + "-0.part");
  // Two files that differ only in extension never share a name in one call each.
  EXPECT_NE(ops::download_temp_name("report.pdf", 1, 255), ops::download_temp_name("report.txt", 2, 255));
  // A name too long for the folder with the suffix gets the suffix alone;
  // one that just fits keeps its form.
  const std::string suffix = "." + pid + "-7.part";
  const std::string fits(255 - suffix.size(), 'f');
  EXPECT_EQ(ops::download_temp_name(fits + ".mov", 7, 255), fits + suffix);
  EXPECT_EQ(ops::download_temp_name(fits + "f.mov", 7, 255), suffix);
  EXPECT_EQ(ops::download_temp_name(std::string(255, 'n'), 7, 255), suffix);
  EXPECT_EQ(ops::download_temp_name("report.pdf", 7, 14), suffix);
}

TEST(FolderMoves, KeysMapUnderTheNewMarker) {
  EXPECT_EQ(ops::map_moved_key("a/", "a/", "c/d/").value(), "c/d/");
  EXPECT_EQ(ops::map_moved_key("a/b/y", "a/", "c/d/").value(), "c/d/b/y");
  auto stray = ops::map_moved_key("ab/x", "a/", "c/");
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().message, "prefix mapping failed for key: ab/x");
}

TEST(UploadMetadata, ValuesAreSentOnlyInTheirForm) {
  const std::pair<std::string, std::optional<std::string>> names[] = {
      {"report.pdf", "report.pdf"},
      {"a b (1).txt", "a b (1).txt"},
      {"caf\xC3\xA9.txt", "=?UTF-8?B?Y2Fmw6kudHh0?="},
      {"line\r\nx-amz-acl: public", "=?UTF-8?B?bGluZQ0KeC1hbXotYWNsOiBwdWJsaWM=?="},
      {"=?UTF-8?B?QQ==?=", "=?UTF-8?B?PT9VVEYtOD9CP1FRPT0/PQ==?="},
      {"   ", std::nullopt},
      {"bad\xff", std::nullopt},
  };
  for (const auto& [name, value] : names) EXPECT_EQ(metadata::original_filename_value(name), value) << name;

  EXPECT_TRUE(metadata::is_uuid_form("0F3A6C52-1B2D-4E5F-8A9B-0C1D2E3F4A5B"));
  for (const char* bad : {"", "0F3A6C52-1B2D-4E5F-8A9B-0C1D2E3F4A5", "0F3A6C52 1B2D-4E5F-8A9B-0C1D2E3F4A5B",
                          "0F3A6C52-1B2D-4E5F-8A9B-0C1D2E3F4A5G"}) {
    EXPECT_FALSE(metadata::is_uuid_form(bad)) << bad;
  }
  EXPECT_EQ(metadata::hardware_address_value("AA:bb:0C:1d:2E:3f"), "aa:bb:0c:1d:2e:3f");
  EXPECT_EQ(metadata::hardware_address_value("aa:bb:cc:dd:ee:ff txqueuelen"), std::nullopt);
  EXPECT_EQ(metadata::pick_hardware_address({"00:00:00:00:00:00", "garbage", " 52:54:00:AB:CD:EF\n", "11:22:33:44:55:66"}),
            "52:54:00:ab:cd:ef");
  EXPECT_EQ(metadata::pick_hardware_address({"00:00:00:00:00:00"}), std::nullopt);

  EXPECT_EQ(metadata::ip_address_value(" 203.0.113.7\n"), "203.0.113.7");
  EXPECT_EQ(metadata::ip_address_value("2001:DB8::1"), "2001:db8::1");
  for (const char* bad : {"", "203.0.113", "203.0.113.7\r\nx-evil: 1", "<html>", "1.2.3.4.5"}) {
    EXPECT_EQ(metadata::ip_address_value(bad), std::nullopt) << bad;
  }
  // The route towards loopback is loopback: never sent.
  EXPECT_EQ(metadata::resolve_local_ip({"127.0.0.1", "::1", "not an address"}), std::nullopt);
}

}  // namespace
}  // namespace tolvo::bridge
