// The loop both batch jobs run, with operations that touch no network: what
// each operation is announced with, where the batch stops, and what it yields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/src/transfer/batch_run.h"
#include "tests/helper/transfer/job_harness.h"

namespace tolvo::helper::transfer {
namespace {

using common::Code;
using common::Json;

// An operation as the loop sees it: a name, and what carrying it out does.
struct Op {
  std::string filename;
  std::uint64_t bytes = 0;
  bool server = false;
  bool fails = false;
  bool cancels = false;  // fires the token while it runs, then succeeds
};

struct Ran {
  std::vector<std::string> carried_out;
  Outcome<BatchCounters> outcome;
};

Ran run(test::JobHarness& h, const std::vector<Op>& ops, std::uint64_t bytes_total = 100) {
  Ran ran;
  ran.outcome = run_batch(
      h.context, ops, bytes_total,
      [](const Op& op) {
        return OperationStart{op.filename, op.server ? "server" : "stream"};
      },
      [&](const Op& op, BatchRun& batch) -> Outcome<void> {
        ran.carried_out.push_back(op.filename);
        if (op.cancels) h.token.cancel();
        if (op.fails) return std::unexpected(plain_failure(Code::kNotFound, "no " + op.filename));
        BatchCounters& c = batch.counters();
        batch.progress(c.bytes_transferred + op.bytes, {op.filename, op.server ? "server" : "stream"});
        ++c.files_copied;
        c.bytes_transferred += op.bytes;
        if (op.server) ++c.server_side_copies;
        return {};
      });
  return ran;
}

TEST(BatchRun, AnnouncesEachOperationWithTheCountersAsTheyStand) {
  test::JobHarness h;
  const Ran ran = run(h, {{"a.mov", 0, true}, {"b.mov", 30}, {"c.mov", 12}});
  ASSERT_TRUE(ran.outcome.has_value());
  EXPECT_EQ(ran.outcome->files_copied, 3u);
  EXPECT_EQ(ran.outcome->bytes_transferred, 42u);
  EXPECT_EQ(ran.outcome->server_side_copies, 1u);
  EXPECT_EQ(ran.carried_out, (std::vector<std::string>{"a.mov", "b.mov", "c.mov"}));

  // A start event, then the operation's own, for each operation; read as
  // "file method bytes_done files_done server_side_copies".
  std::vector<std::string> seen;
  for (const Json& p : h.payloads("copy:progress")) {
    EXPECT_EQ(p.at("bytes_total"), 100);
    EXPECT_EQ(p.at("files_total"), 3);
    EXPECT_EQ(p.size(), 7u);
    seen.push_back(p.at("current_file").get<std::string>() + " " + p.at("method").get<std::string>() + " " +
                   p.at("bytes_done").dump() + " " + p.at("files_done").dump() + " " +
                   p.at("server_side_copies").dump());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a.mov server 0 0 0", "a.mov server 0 0 0", "b.mov stream 0 1 1",
                                            "b.mov stream 30 1 1", "c.mov stream 30 2 1", "c.mov stream 42 2 1"}));
}

TEST(BatchRun, StopsAtTheFirstFailureOrCancellation) {
  struct Case {
    const char* name;
    bool cancelled_before;
    std::vector<Op> ops;
    std::vector<std::string> carried_out;
    Code code;
    const char* message;
  };
  const Case cases[] = {
      {"a failure ends the batch", false, {{"a"}, {"b", 0, false, true}, {"c"}}, {"a", "b"}, Code::kNotFound, "no b"},
      {"cancelled before it starts", true, {{"a"}, {"b"}}, {}, Code::kCancelled, "cancelled"},
      {"cancelled with no operations", true, {}, {}, Code::kCancelled, "cancelled"},
      {"cancelled during an operation",
       false,
       {{"a", 0, false, false, true}, {"b"}},
       {"a"},
       Code::kCancelled,
       "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::JobHarness h;
    if (c.cancelled_before) h.token.cancel();
    const Ran ran = run(h, c.ops);
    ASSERT_FALSE(ran.outcome.has_value());
    EXPECT_EQ(ran.outcome.error().code, c.code);
    EXPECT_EQ(ran.outcome.error().object, (Json{{"message", c.message}}));
    EXPECT_EQ(ran.carried_out, c.carried_out);
    // Only what was carried out was announced.
    std::vector<std::string> announced;
    for (const Json& p : h.payloads("copy:progress")) {
      if (announced.empty() || announced.back() != p.at("current_file")) announced.push_back(p.at("current_file"));
    }
    EXPECT_EQ(announced, c.carried_out);
  }
}

}  // namespace
}  // namespace tolvo::helper::transfer
