// The bridge client: envelopes decoded into typed values or the right error,
// log lines, and every answer released once (ASan runs catch a leak or a
// double release). Stand-in C functions hand over crafted answers in buffers
// from the C allocator, which the bridge's release function frees.
#include <cstring>

#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "extension/brask_bridge.h"
#include "tests/extension/extension_test_support.h"

namespace tolvo::extension::test {
namespace {

// The answer the stand-ins return next (nullopt: a null pointer).
std::optional<std::string> g_answer;
std::vector<std::string> g_arguments;

// Every call makes a fresh copy, so one g_answer can serve several calls although each returned
// buffer is released. The copy ends at the first NUL byte, so a crafted answer cannot carry one.
char* answer() { return g_answer ? ::strdup(g_answer->c_str()) : nullptr; }
char* one_arg(const char* a) {
  g_arguments = {a};
  return answer();
}
char* two_args(const char* a, const char* b) {
  g_arguments = {a, b};
  return answer();
}

// The item-record test swaps pieces of this text by exact match, so the spelling and spacing of
// its keys and values must stay in step with that test's table.
const std::string kItem =
    R"({"content_type":null,"etag":"abc","id":"tolvo_ZjphLnR4dA","is_cached_locally":false,"is_directory":false,)"
    R"("keep_downloaded":false,"metadata":{"k":"v"},"modified_time":1700000000,"name":"a.txt","parent_id":"root",)"
    R"("path":"a.txt","size":3})";

class BridgeClient : public ExtensionWorld {
 protected:
  // Clears the log first, so that bridge_lines() afterwards shows this call alone. The fixed
  // argument "some/path" is nine bytes long, a length the set_config_json check depends on.
  template <class T>
  fp::NSResult<T> call(std::optional<std::string> text, const char* operation = "create_directory") {
    g_answer = std::move(text);
    log_->clear();
    return BraskBridge::callSingleArg<T>("some/path", operation, &one_arg);
  }
  std::vector<std::string> bridge_lines() const {
    std::vector<std::string> out;
    for (const auto& e : log_->entries()) out.push_back(e.message);
    return out;
  }
};

// Each row goes through the same path: one begin line, one outcome line, then either a value or an
// error whose domain tells a bridge failure from a decoding failure.
TEST_F(BridgeClient, EnvelopeTable) {
  struct Case {
    std::string name;
    std::optional<std::string> text;
    std::string domain;  // "" for success
    // In the bridge's domain this is the number of the error's kind: 0 for a failed call, 1 for
    // invalid UTF-8, 2 for a null pointer. Among the decoding errors here, 4865 means a required
    // key is absent and 4864 malformed text or a value of the wrong type.
    long code;
    std::string last_line;  // after "bridge: bridge create_directory "
    bool not_found = false;  // the bridge error says the bucket does not have it
  };
  const std::string bridge_domain = BraskBridgeError::kDomain;
  // A result of the wrong type is a decoding error even when ok is false, so the result is checked
  // on failures too. In the last row \xC3 opens a two-byte character but \x28 is no continuation
  // byte.
  const std::vector<Case> cases = {
      {"ok", R"({"ok":true,"result":{"created":true}})", "", 0, "ok"},
      {"keys in any order, unknown keys ignored", R"({"x":[1],"result":{"created":true},"ok":true})", "", 0, "ok"},
      {"ok without result", R"({"ok":true})", bridge_domain, 0, "failed: Brask bridge call failed"},
      {"ok with null result", R"({"ok":true,"result":null})", bridge_domain, 0, "failed: Brask bridge call failed"},
      {"failure with message", R"({"message":"object not found: x","ok":false})", bridge_domain, 0,
       "failed: object not found: x"},
      {"failure of what the bucket does not have", R"({"message":"object not found: x","not_found":true,"ok":false})",
       bridge_domain, 0, "failed: object not found: x", true},
      {"not_found false", R"({"message":"x","not_found":false,"ok":false})", bridge_domain, 0, "failed: x"},
      {"not_found not a flag", R"({"message":"x","not_found":"yes","ok":false})", fp::NSCocoaErrorDomain, 4864,
       "decode failed: "},
      {"failure without message", R"({"ok":false,"message":null})", bridge_domain, 0,
       "failed: Brask bridge call failed"},
      {"ok as text", R"({"ok":"true","result":{"created":true}})", fp::NSCocoaErrorDomain, 4864,
       "decode failed: The data couldn’t be read because it isn’t in the correct format. raw="
       R"({"ok":"true","result":{"created":true}})"},
      {"no ok", R"({"result":{"created":true}})", fp::NSCocoaErrorDomain, 4865,
       "decode failed: The data couldn’t be read because it is missing. raw={\"result\":{\"created\":true}}"},
      {"message not text", R"({"ok":false,"message":5})", fp::NSCocoaErrorDomain, 4864, "decode failed: "},
      {"result of the wrong type", R"({"ok":false,"result":{"created":"yes"}})", fp::NSCocoaErrorDomain, 4864,
       "decode failed: "},
      {"not JSON", "panic!", fp::NSCocoaErrorDomain, 4864,
       "decode failed: The data couldn’t be read because it isn’t in the correct format. raw=panic!"},
      {"null pointer", std::nullopt, bridge_domain, 2, "failed: nil response pointer"},
      {"not UTF-8", "{\"ok\":true,\"result\":{\"\xC3\x28\":true}}", bridge_domain, 1, "failed: invalid UTF-8 response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call<BridgeFlags>(c.text);
    const auto lines = bridge_lines();
    // Fatal on a mismatch, because both lines are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "bridge: bridge create_directory begin arg=some/path");
    // Searching back from position 0 can match only at the start, so this is a prefix test: a row
    // ending in "decode failed: " accepts whatever detail follows.
    EXPECT_EQ(lines[1].rfind("bridge: bridge create_directory " + c.last_line, 0), 0u) << lines[1];
    EXPECT_EQ(g_arguments, std::vector<std::string>{"some/path"});
    if (c.domain.empty()) {
      ASSERT_TRUE(r) << r.error().localizedDescription();
      EXPECT_EQ(r->at("created"), true);
      // A success holds no error, and everything below reads r.error().
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().domain(), c.domain);
    EXPECT_EQ(r.error().code(), c.code);
    if (c.domain == bridge_domain) {
      // The converted error keeps the bridge's own error value and its message.
      const auto* original = std::any_cast<BraskBridgeError>(&r.error().bridgedValue());
      // The pointer form of any_cast gives null for another type instead of throwing, so this must
      // hold before the fields are read.
      ASSERT_NE(original, nullptr);
      EXPECT_EQ(static_cast<long>(original->kind), c.code);
      EXPECT_EQ(original->notFound, c.not_found);
      // Here the whole line is compared, not just its start, which ties the logged text to the
      // message kept in the error.
      if (original->kind == BraskBridgeError::Case::failed) {
        EXPECT_EQ(lines[1], "bridge: bridge create_directory failed: " + original->message);
      }
      // The description names only domain and code; the bridge's message is reached through
      // bridgedValue().
      EXPECT_EQ(r.error().localizedDescription(), "The operation couldn’t be completed. (" + bridge_domain +
                                                      " error " + std::to_string(c.code) + ".)");
    }
  }
}

TEST_F(BridgeClient, RawAnswerInTheLogIsCutAt400Characters) {
  // 1000 characters in 1001 bytes. Keeping 400 characters leaves "é" and 399 x's, 401 bytes; a cut
  // at 400 bytes would leave one x fewer.
  const std::string long_text = "é" + std::string(999, 'x');  // not JSON; starts with a 2-byte character
  auto r = call<BridgeFlags>(long_text);
  ASSERT_FALSE(r);
  const auto lines = bridge_lines();
  const std::size_t raw = lines[1].find(" raw=");
  ASSERT_NE(raw, std::string::npos);
  // Skips the five characters of " raw=" to reach the logged answer itself.
  EXPECT_EQ(lines[1].substr(raw + 5), "é" + std::string(399, 'x'));
}

TEST_F(BridgeClient, ItemRecordsDecodeInAnyKeyOrder) {
  auto item = call<ItemMetaPayload>(R"({"ok":true,"result":)" + kItem + "}", "stat_item");
  ASSERT_TRUE(item) << item.error().debugDescription().value_or("");
  EXPECT_EQ(item->id, "tolvo_ZjphLnR4dA");
  EXPECT_EQ(item->etag, "abc");
  EXPECT_FALSE(item->content_type);
  EXPECT_EQ(item->metadata, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(item->modified_time, 1700000000u);

  struct Case {
    std::string from, to;
    // 0 marks a record that still decodes.
    long code;
  };
  // Null is accepted for etag, but for modified_time it counts as a missing value, 4865. Numbers
  // are not bent to fit: -3 and 3.5 are refused as sizes, and 0 as a flag.
  const Case cases[] = {
      {R"("metadata":{"k":"v"},)", "", 4865},  // missing required map
      {R"("etag":"abc")", R"("etag":null)", 0},
      {R"("size":3)", R"("size":-3)", 4864},
      {R"("size":3)", R"("size":3.5)", 4864},
      {R"("modified_time":1700000000)", R"("modified_time":null)", 4865},
      {R"("metadata":{"k":"v"})", R"("metadata":{"k":1})", 4864},
      {R"("is_directory":false)", R"("is_directory":0)", 4864},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    std::string record = kItem;
    // If a row's text were not in kItem, replace() would throw on the npos position, so a stale
    // row cannot pass by testing the unchanged record.
    record.replace(record.find(c.from), c.from.size(), c.to);
    auto r = call<ItemMetaPayload>(R"({"ok":true,"result":)" + record + "}", "stat_item");
    if (c.code == 0) {
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->etag);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code);
    }
  }

  auto list = call<std::vector<ItemMetaPayload>>(R"({"ok":true,"result":[)" + kItem + "," + kItem + "]}", "list_items");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  auto empty = call<std::vector<ItemMetaPayload>>(R"({"ok":true,"result":[]})", "list_items");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // One bad element fails the whole list. The second record has only an id, and the error's debug
  // description names it by its zero-based index, result[1].
  auto bad = call<std::vector<ItemMetaPayload>>(R"({"ok":true,"result":[)" + kItem + R"(,{"id":"x"}]})", "list_items");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), 4865);
  EXPECT_NE(bad.error().debugDescription()->find("result[1]"), std::string::npos);
}

TEST_F(BridgeClient, ArgumentsInTheBeginLine) {
  // Set by hand, since call() covers only the one-argument form.
  g_answer = R"({"ok":true,"result":{"moved":true}})";
  ASSERT_TRUE(BraskBridge::callTwoArgs<BridgeFlags>("a b", "c", "move_object", &two_args));
  EXPECT_EQ(g_arguments, (std::vector<std::string>{"a b", "c"}));
  EXPECT_TRUE(log_->contains("runtime", "bridge: bridge move_object begin arg1=a b arg2=c"));

  // The configuration is the one argument whose text never reaches the log.
  auto stored = call<BridgeFlags>(R"({"ok":true,"result":{"stored":true}})", "set_config_json");
  ASSERT_TRUE(stored);
  // Only the length is logged: "some/path" is 9 bytes.
  EXPECT_EQ(bridge_lines()[0], "bridge: bridge set_config_json begin bytes=9");

  // The real bridge: a transfer without a token passes "" as its third argument.
  log_->clear();
  auto upload = BraskBridge::uploadObject("/tmp/local file", "docs/a.txt", std::nullopt);
  ASSERT_FALSE(upload);
  EXPECT_EQ(bridge_lines()[0], "bridge: bridge upload_object begin arg1=/tmp/local file arg2=docs/a.txt arg3=");
  // Without this, index 0 would still be the upload's begin line.
  log_->clear();
  (void)BraskBridge::downloadObject("docs/a.txt", "/tmp/x", std::string("TOKEN"));
  EXPECT_EQ(bridge_lines()[0], "bridge: bridge download_object begin arg1=docs/a.txt arg2=/tmp/x arg3=TOKEN");
}

}  // namespace
}  // namespace tolvo::extension::test
