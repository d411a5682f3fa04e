// The write side's pure pieces: body progress, read-ahead parts, request
// documents, the upload metadata values and the names the operations choose.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "bridge/src/metadata/upload_headers.h"
#include "bridge/src/ops/namespace_ops.h"
#include "bridge/src/ops/transfer.h"
#include "bridge/src/storage/multipart_readahead.h"
#include "bridge/src/storage/object_writes.h"
#include "bridge/src/storage/progress_reader.h"
#include "common/hashing.h"
#include "tests/bridge/bridge_test_util.h"

namespace tolvo::bridge {
namespace {

using Reports = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Reads through a buffer of `step` bytes until a read returns 0. Going on to that zero read
// matters: the caller then sees every report the reader makes, including the one for the end.
void read_all(storage::ProgressReader& reader, std::size_t step) {
  std::string buffer(step, '\0');
  while (reader.read(buffer) != 0) {
  }
}

TEST(ProgressReader, ReportsEveryQuarterMebibyteAndAgainAtTheEnd) {
  Reports seen;
  // The sink holds `seen` by reference, so one list serves all the readers below and has to be
  // cleared between cases.
  auto sink = [&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); };
  const std::string body(1048576, 'b');
  storage::ProgressReader whole(sink, body, 0, body.size());
  read_all(whole, 65536);
  // Four reads of 65536 bytes make one step of 262144. The full size shows up twice because the
  // fourth step and the end of the body fall on the same count, and both are reported.
  EXPECT_EQ(seen, (Reports{{262144, 1048576}, {524288, 1048576}, {786432, 1048576}, {1048576, 1048576},
                           {1048576, 1048576}}));

  // A part counts on top of the parts before it.
  seen.clear();
  // The third argument is the count already done before this part and the fourth is the total of
  // the whole upload, so the total is larger than this body.
  storage::ProgressReader part(sink, body, 16777216, 50000000);
  std::string buffer(4096, '\0');
  std::uint64_t read = 0;
  while (seen.empty()) read += part.read(buffer);
  EXPECT_EQ(read, 262144u);
  // 16777216 bytes before the part plus 262144 read from it give 17039360.
  EXPECT_EQ(seen.front(), (std::pair<std::uint64_t, std::uint64_t>{17039360, 50000000}));

  // Nothing read: no report of its own; no sink: nothing at all.
  seen.clear();
  storage::ProgressReader empty(sink, std::string_view(), 0, 0);
  EXPECT_EQ(empty.read(buffer), 0u);
  EXPECT_TRUE(seen.empty());
  // With an empty sink there is nothing to compare; the check is that reading to the end works
  // without calling it.
  storage::ProgressReader silent({}, body, 0, body.size());
  read_all(silent, 65536);

  // Plain unsigned addition would wrap round to 3 here, which would make progress appear to jump
  // back.
  EXPECT_EQ(storage::saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
}

// Drains a receiver to its last message and returns the size of each part in order. The receiver
// is taken by value, so it is gone once this returns. The pointers are optional, and `failure` and
// `end` are written only when that message arrives; otherwise they keep what they held before.
std::vector<std::size_t> part_sizes(storage::PartReceiver receiver, std::string* failure = nullptr,
                                    std::string* joined = nullptr, storage::PartsEnd* end = nullptr) {
  std::vector<std::size_t> sizes;
  while (true) {
    auto message = receiver.next();
    if (auto* chunk = std::get_if<storage::PartChunk>(&message)) {
      sizes.push_back(chunk->bytes.size());
      if (joined != nullptr) joined->append(chunk->bytes);
      continue;
    }
    if (auto* f = std::get_if<storage::PartsFailure>(&message); f && failure != nullptr) *failure = f->message;
    if (auto* e = std::get_if<storage::PartsEnd>(&message); e && end != nullptr) *end = *e;
    // A failure or an end is the proper last message. A bare disconnect means the worker went away
    // without saying which, so it fails the test, yet the loop still returns rather than waiting
    // again.
    EXPECT_FALSE(std::holds_alternative<storage::PartsDisconnected>(message));
    return sizes;
  }
}

TEST(Readahead, CutsFilesIntoFullPartsAndEnds) {
  test::ScratchDir dir;
  const auto file = dir.path() / "forty";
  test::write_text(file, std::string(40, 'x'));
  // The end tells what the parts carried in all, for the uploader to hold
  // against the file it announced.
  storage::PartsEnd end;
  EXPECT_EQ(part_sizes(storage::start_multipart_readahead(file, 16), nullptr, nullptr, &end),
            (std::vector<std::size_t>{16, 16, 8}));
  EXPECT_EQ(end.bytes, 40u);
  EXPECT_EQ(end.sha256_hex, common::sha256_hex(std::string(40, 'x')));
  test::write_text(dir.path() / "empty", "");
  // An empty file yields no part but still an end message. `end` holds 40 bytes from the case
  // above, so the zero below shows that it was written anew.
  EXPECT_TRUE(part_sizes(storage::start_multipart_readahead(dir.path() / "empty", 16), nullptr, nullptr, &end).empty());
  EXPECT_EQ(end.bytes, 0u);
  EXPECT_EQ(end.sha256_hex, common::sha256_hex(""));

  std::string failure;
  EXPECT_TRUE(part_sizes(storage::start_multipart_readahead(dir.path() / "missing", 16), &failure).empty());
  // `rfind` from position 0 is a test for the beginning only; the text after the colon is left
  // open and printed on a mismatch.
  EXPECT_EQ(failure.rfind("open local file for multipart upload failed: ", 0), 0u) << failure;

  // A source that gives a few bytes per read still yields full parts.
  const auto fifo = dir.path() / "fifo";
  // Asserted before the writer starts, since leaving the test with an unjoined thread would end
  // the process.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string expected;
  for (int i = 0; i < 100; ++i) expected.push_back(static_cast<char>('a' + i % 26));
  // Opening a FIFO waits for the other side, so the writing has to happen on a thread of its own
  // while the parts are read here.
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    // Pieces of 7 bytes never line up with parts of 16: the first part needs two whole pieces and
    // 2 bytes of the third. The flush and the pause keep the pieces from arriving all at once.
    for (std::size_t i = 0; i < expected.size(); i += 7) {
      out.write(expected.data() + i, static_cast<std::streamsize>(std::min<std::size_t>(7, expected.size() - i)));
      out.flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::string joined;
  const auto sizes = part_sizes(storage::start_multipart_readahead(fifo, 16), nullptr, &joined, &end);
  // The writer uses `fifo` and `expected` by reference, so it must finish before they go out of
  // scope.
  writer.join();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 16, 16, 16, 16, 16, 4}));
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(end.sha256_hex, common::sha256_hex(expected));
}

// Whether any descriptor of this process names `file`.
bool open_in_this_process(const std::filesystem::path& file) {
  std::error_code ec;
  // The links under /proc name resolved paths, so a path that runs through a symlink would never
  // match without this. The file has to exist for it to resolve.
  const auto target = std::filesystem::canonical(file, ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // A descriptor can close between being listed and being read, so each link gets its own error
    // code and a failed read does not throw.
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec) == target) return true;
  }
  return false;
}

TEST(Readahead, AnUploaderThatStopsEarlyLetsTheWorkerEnd) {
  test::ScratchDir dir;
  const auto big = dir.path() / "big";
  test::write_text(big, std::string(1000, 'q'));
  {
    // 1000 bytes in parts of 10 make 100 parts. Only one is taken, so the worker still has parts
    // to hand over when the receiver goes out of scope.
    storage::PartReceiver receiver = storage::start_multipart_readahead(big, 10);
    auto first = receiver.next();
    ASSERT_TRUE(std::holds_alternative<storage::PartChunk>(first));
    // Without seeing the file open first, finding it closed later would prove nothing about the
    // worker ending.
    ASSERT_TRUE(open_in_this_process(big));
  }
  // The detached worker cannot be joined; it holds the file open until it
  // ends, which it must do at its next hand-over instead of waiting on a
  // full channel forever. The deadline only bounds a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (open_in_this_process(big) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(open_in_this_process(big));
}

TEST(RequestDocuments, CompletionAndErrorAnswers) {
  // The tags go in bare and come out quoted, with the parts in the order given.
  EXPECT_EQ(storage::completion_document({{1, "abc"}, {2, "def"}}),
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"abc\"</ETag></Part><Part>"
            "<PartNumber>2</PartNumber><ETag>\"def\"</ETag></Part></CompleteMultipartUpload>");
  // Whether a 2xx answer confirms a write depends on its root element alone.
  struct Case {
    const char* body;
    std::optional<std::string> root;
  };
  // The declaration, a doctype and leading blanks are skipped, and a namespace prefix is dropped.
  // An `Error` nested inside another root does not count, and text without any element has no
  // root.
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
  // Case does not matter in the extension. A name that only starts with a dot has none, and a name
  // that is not valid UTF-8 gets the default even though it ends in .txt.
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
  // With its extension dropped, this stem and the suffix come to exactly 255 bytes; one more `f`
  // makes 256 and loses the stem.
  const std::string fits(255 - suffix.size(), 'f');
  EXPECT_EQ(ops::download_temp_name(fits + ".mov", 7, 255), fits + suffix);
  EXPECT_EQ(ops::download_temp_name(fits + "f.mov", 7, 255), suffix);
  EXPECT_EQ(ops::download_temp_name(std::string(255, 'n'), 7, 255), suffix);
  // The suffix is at least 9 bytes, so with `report` it needs 15 or more and cannot fit 14. The
  // suffix is returned whole, even where a long process id makes it exceed the limit by itself.
  EXPECT_EQ(ops::download_temp_name("report.pdf", 7, 14), suffix);
}

TEST(FolderMoves, KeysMapUnderTheNewMarker) {
  // The old marker leaves nothing after its prefix, so it becomes the new marker itself.
  EXPECT_EQ(ops::map_moved_key("a/", "a/", "c/d/").value(), "c/d/");
  EXPECT_EQ(ops::map_moved_key("a/b/y", "a/", "c/d/").value(), "c/d/b/y");
  // `ab/x` shares the letter but not the slash, so it lies outside the folder and yields an error
  // instead of a key.
  auto stray = ops::map_moved_key("ab/x", "a/", "c/");
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().message, "prefix mapping failed for key: ab/x");
}

TEST(UploadMetadata, ValuesAreSentOnlyInTheirForm) {
  // Printable ASCII goes out as it is. Other text is wrapped in Base64, so a line break cannot
  // start another header. A name that already looks wrapped is wrapped again, so decoding once
  // gives back the real name. Blanks alone or invalid UTF-8 give no value.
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
  // In turn: empty, one digit short, a blank in place of a hyphen, and a last character that is
  // not hexadecimal.
  for (const char* bad : {"", "0F3A6C52-1B2D-4E5F-8A9B-0C1D2E3F4A5", "0F3A6C52 1B2D-4E5F-8A9B-0C1D2E3F4A5B",
                          "0F3A6C52-1B2D-4E5F-8A9B-0C1D2E3F4A5G"}) {
    EXPECT_FALSE(metadata::is_uuid_form(bad)) << bad;
  }
  EXPECT_EQ(metadata::hardware_address_value("AA:bb:0C:1d:2E:3f"), "aa:bb:0c:1d:2e:3f");
  // Trailing text refuses the whole value; the address is not cut out of it.
  EXPECT_EQ(metadata::hardware_address_value("aa:bb:cc:dd:ee:ff txqueuelen"), std::nullopt);
  // The first usable entry wins: all zeros and garbage are passed over, the third is trimmed and
  // lowercased, and the fourth is not chosen.
  EXPECT_EQ(metadata::pick_hardware_address({"00:00:00:00:00:00", "garbage", " 52:54:00:AB:CD:EF\n", "11:22:33:44:55:66"}),
            "52:54:00:ab:cd:ef");
  EXPECT_EQ(metadata::pick_hardware_address({"00:00:00:00:00:00"}), std::nullopt);

  EXPECT_EQ(metadata::ip_address_value(" 203.0.113.7\n"), "203.0.113.7");
  EXPECT_EQ(metadata::ip_address_value("2001:DB8::1"), "2001:db8::1");
  // Blanks around an address are trimmed, but a line break followed by more text refuses it, as do
  // three or five number groups.
  for (const char* bad : {"", "203.0.113", "203.0.113.7\r\nx-evil: 1", "<html>", "1.2.3.4.5"}) {
    EXPECT_EQ(metadata::ip_address_value(bad), std::nullopt) << bad;
  }
  // The route towards loopback is loopback: never sent.
  EXPECT_EQ(metadata::resolve_local_ip({"127.0.0.1", "::1", "not an address"}), std::nullopt);
}

}  // namespace
}  // namespace tolvo::bridge
