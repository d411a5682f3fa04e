// Request lines of the host: every call of the table, and the lines that
// must be answered with an error rather than run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "extension/host/answers.h"
#include "extension/host/line_io.h"
#include "extension/host/request.h"

namespace tolvo::extension::host {
namespace {

namespace fp = platform::fileprovider;

// Literal request lines go through parse_request, which yields either a filled request or an error
// holding the id to echo and a description. The answer builders are then compared as whole
// strings, so key order and spacing count as much as the values. The last test runs read_lines
// over a pipe, the step that cuts a byte stream into such lines.
TEST(HostRequest, EachCallTakesItsOwnKeys) {
  auto create = parse_request(R"({"id":6,"call":"create","parent":"P","filename":"a b.txt","contents":"/tmp/x"})");
  ASSERT_TRUE(create) << create.error().description;
  EXPECT_EQ(create->call, Call::kCreate);
  EXPECT_EQ(create->id, 6);
  EXPECT_EQ(create->parent, "P");
  EXPECT_EQ(create->filename, "a b.txt");
  // A create without "folder" reads as false, so plain files need not send the key.
  EXPECT_FALSE(create->folder);
  EXPECT_EQ(create->contents, std::filesystem::path("/tmp/x"));

  auto folder = parse_request(R"({"call":"create","id":"f","parent":"P","filename":"d","folder":true})");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->folder);
  EXPECT_FALSE(folder->contents);
  EXPECT_EQ(folder->id, "f");

  auto rename = parse_request(R"({"id":7,"call":"modify","identifier":"I","filename":"n"})");
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->identifier, "I");
  // A key left out of a modify stays unset, which keeps a rename distinct from a move.
  EXPECT_FALSE(rename->parent);
  EXPECT_EQ(rename->filename, "n");

  auto relative = parse_request(R"({"id":7,"call":"modify","identifier":"I","contents":"in/new.bin"})");
  ASSERT_TRUE(relative);
  // A relative "contents" is resolved against the working directory of the process, so the parsed
  // path is absolute.
  EXPECT_EQ(relative->contents, std::filesystem::current_path() / "in/new.bin");

  auto changes = parse_request(R"({"id":4,"call":"enumerate_changes","container":"C","anchor":"AAAAAAAAAAM="})");
  ASSERT_TRUE(changes);
  // "container" and "identifier" land in the same field; the call decides which key is accepted.
  EXPECT_EQ(changes->identifier, "C");
  // The eleven Base64 characters before the padding carry 66 bits, of which the first 64 make
  // eight bytes: seven zeros and a 3. The explicit length is needed because a string built from
  // the bare literal would end at its first NUL.
  EXPECT_EQ(changes->anchor.rawValue, std::string("\0\0\0\0\0\0\0\3", 8));
  EXPECT_EQ(anchor_text(changes->anchor), "AAAAAAAAAAM=");

  for (const char* line : {R"({"id":1,"call":"item","identifier":"I"})", R"({"id":2,"call":"enumerate_items","container":"C"})",
                           R"({"id":3,"call":"current_anchor","container":"C"})", R"({"id":5,"call":"fetch","identifier":"I"})",
                           R"({"id":8,"call":"delete","identifier":"I"})"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(parse_request(line));
  }
}

TEST(HostRequest, BadLinesAreRefusedWithTheReason) {
  const struct {
    const char* line;
    const char* id;  // the id the answer echoes, as JSON
    // Matched as a prefix, so the entries ending in a colon leave the JSON parser's own detail
    // open.
    const char* description;
  } cases[] = {
      {"not json", "null", "request line is not JSON: "},
      {"[1,2]", "null", "request line is not a JSON object"},
      {R"({"call":"item","identifier":"I"})", "null", "request has no \"id\""},
      {R"({"id":1})", "1", "request has no \"call\" text"},
      {R"({"id":1,"call":"rename","identifier":"I"})", "1", "unknown call \"rename\""},
      {R"({"id":1,"call":"item"})", "1", "item needs \"identifier\""},
      {R"({"id":1,"call":"item","identifier":7})", "1", "\"identifier\" must be a text"},
      {R"({"id":1,"call":"item","identifier":"I","contents":"x"})", "1", "item takes no \"contents\""},
      {R"({"id":"a","call":"create","parent":"P","filename":"x","contens":"/tmp/x"})", "\"a\"",
       "create takes no \"contens\""},
      {R"({"id":1,"call":"create","parent":"P"})", "1", "create needs \"filename\""},
      {R"({"id":1,"call":"create","parent":"P","filename":"x","folder":"yes"})", "1",
       "\"folder\" must be true or false"},
      {R"({"id":1,"call":"create","parent":"P","filename":"x","contents":""})", "1", "\"contents\" must name a file"},
      {R"({"id":1,"call":"create","parent":"P","filename":"a\u0000b"})", "1",
       "\"filename\" must not hold a NUL character"},
      {R"({"id":1,"call":"enumerate_changes","container":"C","anchor":"%%%"})", "1", "\"anchor\" is not Base64"},
      {"{\"id\":1,\"call\":\"item\",\"identifier\":\"\xff\"}", "null", "request line is not JSON: "},
      {"", "null", "request line is empty"},
      {" \t", "null", "request line is empty"},
      // A repeated key is never settled by picking one of its values.
      {R"({"id":1,"call":"item","call":"delete","identifier":"I"})", "1", "request repeats the key \"call\""},
      {R"({"id":1,"call":"delete","identifier":"I","identifier":"J"})", "1", "request repeats the key \"identifier\""},
      {R"({"id":1,"call":"item","identifier":"I","id":2})", "null", "request repeats the key \"id\""},
      {R"({"id":{"k":1,"k":2},"call":"item","identifier":"I"})", "null", "request repeats the key \"k\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse_request(c.line);
    ASSERT_FALSE(r);
    // Comparing the dumped JSON keeps the number 1 apart from the text "a" with its quotes. A
    // missing or repeated id gives null, while an error elsewhere in the request still echoes the
    // id.
    EXPECT_EQ(r.error().id.dump(), c.id);
    // rfind with position 0 can match only at the start, which makes this a starts-with check.
    EXPECT_EQ(r.error().description.rfind(c.description, 0), 0u) << r.error().description;
  }
}

TEST(HostRequest, NestingIsRefusedBeyondALimitWhateverTheDepth) {
  // The id at the given depth inside the request object.
  auto nested = [](std::size_t id_levels) {
    // nested(2) gives {"id":[[7]],"call":"item","identifier":"I"}.
    return R"({"id":)" + std::string(id_levels, '[') + "7" + std::string(id_levels, ']') +
           R"(,"call":"item","identifier":"I"})";
  };
  // The request object is itself a level, so 31 brackets reach exactly 32 and pass, while 32
  // brackets make 33 and are refused.
  auto deepest = parse_request(nested(31));
  ASSERT_TRUE(deepest) << deepest.error().description;
  // Even a deeply nested id must be echoed without a line break, since one answer is one line.
  EXPECT_EQ(bad_request_line(deepest->id, "x").find('\n'), std::string::npos);
  for (std::size_t levels : {32u, 70000u}) {
    SCOPED_TRACE(levels);
    auto r = parse_request(nested(levels));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().id.is_null());
    EXPECT_EQ(r.error().description, "request nests deeper than 32 levels");
  }
  // Refused before the rest of the line is read: an unclosed line too.
  auto unclosed = parse_request(std::string(100000, '['));
  // Read to its end, this text would fail as invalid JSON; getting the nesting message shows that
  // the depth check comes first.
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().description, "request nests deeper than 32 levels");
}

TEST(HostRequest, AnswersAreOneObjectWithSortedKeys) {
  EXPECT_EQ(
      bad_request_line(nullptr, "request line is not a JSON object"),
      R"({"error":{"code":1,"description":"request line is not a JSON object","domain":"TolvoFileProviderHost"},"id":null,"ok":false})");
  EXPECT_EQ(result_line("x", common::Json::array()), R"({"id":"x","ok":true,"result":[]})");
  // The cause under a wrapped error comes out as "reason"; without one the
  // answer has no such key.
  fp::NSError cause("TolvoFileProviderExtension.BraskBridgeError", 0);
  // This failure reason is the text that comes out as "reason"; code, domain and description are
  // taken from the wrapping error.
  cause.setLocalizedFailureReason("copy object failed (500): boom");
  fp::NSError wrapped(fp::NSFileProviderErrorDomain, -1004);
  wrapped.setLocalizedDescription("The operation failed.").setUnderlyingError(cause);
  EXPECT_EQ(
      error_line(3, wrapped),
      R"({"error":{"code":-1004,"description":"The operation failed.","domain":"NSFileProviderErrorDomain","reason":"copy object failed (500): boom"},"id":3,"ok":false})");
  EXPECT_EQ(
      error_line(3, fp::NSError(fp::NSFileProviderErrorDomain, -1005)),
      R"({"error":{"code":-1005,"description":"The file doesn’t exist.","domain":"NSFileProviderErrorDomain"},"id":3,"ok":false})");
  // Signal and progress lines carry neither "id" nor "ok", which tells them apart from answers to
  // a request.
  EXPECT_EQ(signal_line("NSFileProviderWorkingSetContainerItemIdentifier"),
            R"({"signal":"NSFileProviderWorkingSetContainerItemIdentifier"})");
  EXPECT_EQ(progress_line("tolvo_Zjph", 5, 10), R"({"progress":{"done":5,"identifier":"tolvo_Zjph","total":10}})");
}

TEST(HostLines, LinesAcrossReadsCarriageReturnsAndOverlongLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The pieces split a CR LF pair and a word between writes, though the pipe may still join them
  // before a read. Closing the write end is what lets read_lines finish, and "last" has no
  // newline, so it tests the end of input.
  std::thread writer([&] {
    const std::string parts[] = {"first\r", "\nsec", "ond\n", std::string(100, 'x'), "\nafter long\n", "\n", "last"};
    for (const auto& p : parts) {
      ASSERT_EQ(::write(fds[1], p.data(), p.size()), static_cast<ssize_t>(p.size()));
    }
    ::close(fds[1]);
  });
  std::vector<std::string> lines;
  int too_long = 0;
  // With a limit of 64, the 100 x's go to the second callback and reading resumes after their
  // newline. Each view is copied into a string because the list outlives the callback.
  read_lines(
      fds[0], 64, [&](std::string_view l) { lines.emplace_back(l); },
      [&] {
        // The marker records where in the order the overlong line was reported.
        lines.push_back("<too long>");
        ++too_long;
      });
  // Joined before the read end closes, so no write can meet a pipe without a reader.
  writer.join();
  ::close(fds[0]);
  // The CR is stripped along with the LF, and an empty line is still delivered.
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "<too long>", "after long", "", "last"}));
  EXPECT_EQ(too_long, 1);
}

}  // namespace
}  // namespace tolvo::extension::host
