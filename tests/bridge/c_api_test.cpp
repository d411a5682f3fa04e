// The exported functions as a caller sees them, without a bucket: argument
// rule, envelopes, identifiers, configuration and the progress slot.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "bridge/src/ffi/envelope.h"
#include "bridge/src/ffi/progress.h"
#include "common/json.h"
#include "tests/bridge/bridge_test_util.h"
#include "tests/support/own_process.h"

namespace tolvo::bridge {
namespace {

using common::Code;
using common::Result;
using namespace core;
using namespace ffi;

// Takes ownership of an envelope text and releases it through the library.
std::string take(char* text) {
  // A null answer is recorded as a failure but does not stop the test. It becomes an empty string,
  // which no expected text here equals, and the null pointer is handed to the free function, which
  // has to accept it.
  EXPECT_NE(text, nullptr);
  // The text must be copied before the free call, since the pointer is dead afterwards.
  std::string out = text == nullptr ? "" : text;
  tolvo_fileprovider_string_free(text);
  return out;
}

// Each call leaves out one required argument and must answer with an error envelope, not crash.
// With both arguments null, move_object is expected to name the first one, from_key.
TEST(CApi, NullArgumentsNameTheArgument) {
  struct Case {
    std::string envelope;
    const char* name;
  };
  const Case cases[] = {
      {take(stat_item(nullptr)), "path"},
      {take(list_items(nullptr)), "path"},
      {take(download_object("k", nullptr, nullptr)), "local_path"},
      {take(upload_object(nullptr, "k", "t")), "local_path"},
      {take(upload_object("/tmp/x", nullptr, "t")), "key"},
      {take(evict_object(nullptr)), "path"},
      {take(create_directory(nullptr)), "path"},
      {take(delete_directory(nullptr)), "path"},
      {take(delete_object(nullptr)), "key"},
      {take(move_directory("a", nullptr)), "to_path"},
      {take(move_object("a", nullptr)), "to_key"},
      {take(move_object(nullptr, nullptr)), "from_key"},
      {take(set_config_json(nullptr)), "raw_json"},
      {take(tolvo_fileprovider_item_id(nullptr, true)), "path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole text is compared, so member order and spacing count too. For the name path it is
    // {"message":"path cannot be null","ok":false}.
    EXPECT_EQ(c.envelope, std::string("{\"message\":\"") + c.name + " cannot be null\",\"ok\":false}");
  }
  tolvo_fileprovider_string_free(nullptr);
}

TEST(CApi, ItemIdentifiers) {
  EXPECT_EQ(take(tolvo_fileprovider_item_id("docs", true)), R"({"ok":true,"result":{"id":"tolvo_ZDpkb2Nz"}})");
  // Outer blanks, the newline and the slashes at both ends are dropped before the identifier is
  // made, so this path shares its identifier with plain docs.
  EXPECT_EQ(take(tolvo_fileprovider_item_id(" /docs/ \n", true)),
            R"({"ok":true,"result":{"id":"tolvo_ZDpkb2Nz"}})");
  EXPECT_EQ(take(tolvo_fileprovider_item_id("", true)), R"({"ok":true,"result":{"id":"root"}})");
  // A path with a .. segment is refused, not resolved: a/../b does not become b.
  EXPECT_EQ(take(tolvo_fileprovider_item_id("a/../b", false)),
            R"({"message":"path cannot contain '.' or '..' segments","ok":false})");
}

TEST(CApi, ConfigurationEnvelopes) {
  if (!test_support::in_own_process()) return;  // an installed configuration stays for good
  // The folder is declared before the variables that point into it. Destruction runs in reverse,
  // so the variables are restored while the folder still exists.
  test::ScratchDir dir;
  test::ScopedEnv env("TOLVO_FILEPROVIDER_GROUP_CONTAINER", dir.path().string());
  env.set("TOLVO_FILEPROVIDER_CONFIG_JSON", std::nullopt);
  env.set("TOLVO_FILEPROVIDER_CONFIG", std::nullopt);

  // Without any configuration even the root fails, with the lookup's message.
  EXPECT_EQ(take(stat_item("")),
            R"({"message":"S3 config is not installed in bridge memory and TOLVO_FILEPROVIDER_CONFIG_JSON is empty","ok":false})");
  // The closing brace is missing, so parsing fails. The error may describe the problem but must
  // not repeat the input, because that holds the secret key.
  const std::string bad = take(set_config_json(R"({"domain":"h","secret_key":"TOPSECRET")"));
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test. The rest of the message is left open.
  EXPECT_EQ(bad.rfind("{\"message\":\"invalid config JSON: ", 0), 0u) << bad;
  EXPECT_EQ(bad.find("TOPSECRET"), std::string::npos);

  // Blanks around the JSON are accepted, as are a scheme and a trailing slash in the domain. The
  // answer confirms the storing without echoing the configuration.
  EXPECT_EQ(take(set_config_json(
                R"(  {"domain":"https://s3.localhost/","region":"r","access_key":"a","secret_key":"s","bucket":"b"} )")),
            R"({"ok":true,"result":{"stored":true}})");

  // The root is answered without a request: the endpoint above does not exist.
  const auto root = common::parse_json(take(stat_item("  /  "))).value();
  // An error envelope has no result member, so the test has to stop here before reading one.
  ASSERT_TRUE(root["ok"].get<bool>()) << root.dump();
  const auto& item = root["result"];
  EXPECT_EQ(item["id"], "root");
  EXPECT_EQ(item["parent_id"], "root");
  EXPECT_EQ(item["name"], "");
  EXPECT_EQ(item["path"], "");
  EXPECT_EQ(item["is_directory"], true);
  EXPECT_TRUE(item["etag"].is_null());
  EXPECT_GT(item["modified_time"].get<std::uint64_t>(), 1700000000u);
  // Nothing was written to the cache for the root.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cache" / "metadata.sqlite"));

  EXPECT_EQ(take(list_items("a/./b")),
            R"({"message":"path cannot contain '.' or '..' segments","ok":false})");
}

TEST(CApi, EnvironmentGoesThroughTheLibrarysLock) {
  test::ScratchDir dir;
  test::ScopedEnv env("TOLVO_FILEPROVIDER_GROUP_CONTAINER", dir.path().string());
  env.set("TOLVO_FILEPROVIDER_CONFIG", std::nullopt);
  env.set("TOLVO_FILEPROVIDER_CONFIG_JSON", std::nullopt);
  // Saving the variable here also covers the later writes made through the export: the destructor
  // puts back the value from before the test, whatever was written in between.
  env.set("TOLVO_TEST_ENV", std::nullopt);

  // An unset variable is answered with a null pointer, not with an error envelope. A set one comes
  // back as bare text that the caller must free.
  EXPECT_EQ(tolvo_fileprovider_env_get("TOLVO_TEST_ENV"), nullptr);
  // Byte for byte: blanks and bytes that are not UTF-8 stay as they are.
  const std::string raw = " a\xFF b \n";
  ASSERT_TRUE(tolvo_fileprovider_env_set("TOLVO_TEST_ENV", raw.c_str()));
  EXPECT_EQ(take(tolvo_fileprovider_env_get("TOLVO_TEST_ENV")), raw);
  EXPECT_EQ(env_read("TOLVO_TEST_ENV"), raw);
  // A null value removes the variable, which differs from setting it to an empty string.
  ASSERT_TRUE(tolvo_fileprovider_env_set("TOLVO_TEST_ENV", nullptr));
  EXPECT_EQ(tolvo_fileprovider_env_get("TOLVO_TEST_ENV"), nullptr);
  EXPECT_FALSE(env_read("TOLVO_TEST_ENV"));

  // A null name, an empty name and one containing the = that separates name from value are all
  // refused. The cast is needed because the list must have a single element type.
  for (const char* name : {static_cast<const char*>(nullptr), "", "A=B"}) {
    EXPECT_FALSE(tolvo_fileprovider_env_set(name, "x"));
  }
  EXPECT_EQ(tolvo_fileprovider_env_get(nullptr), nullptr);

  // The library's own lookups see what was written through the export.
  ASSERT_TRUE(tolvo_fileprovider_env_set(
      "TOLVO_FILEPROVIDER_CONFIG_JSON",
      R"({"domain":"s3.localhost","region":"r","access_key":"a","secret_key":"s","bucket":"b"})"));
  // The root fails when there is no configuration, so an ok answer shows that one was found.
  EXPECT_EQ(take(stat_item("")).rfind(R"({"ok":true,)", 0), 0u);
}

TEST(CApi, EnvironmentWritesAndLibraryReadsRunTogether) {
  test::ScratchDir dir;
  test::ScopedEnv env("TOLVO_FILEPROVIDER_GROUP_CONTAINER", dir.path().string());
  env.set("TOLVO_FILEPROVIDER_CONFIG_JSON",
          R"({"domain":"s3.localhost","region":"r","access_key":"a","secret_key":"s","bucket":"b"})");
  env.set("TOLVO_TEST_ENV", std::nullopt);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Values run from 0 to 299 bytes over 64 names, so round 64 uses the first name again. Each
    // round removes what it set.
    for (int i = 0; !stop.load(); ++i) {
      // New names grow the environment array, which is what getenv trips on.
      const std::string name = "TOLVO_TEST_ENV_" + std::to_string(i % 64);
      (void)tolvo_fileprovider_env_set(name.c_str(), std::string(static_cast<std::size_t>(i % 300), 'v').c_str());
      (void)tolvo_fileprovider_env_set(name.c_str(), nullptr);
    }
  });
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(take(stat_item("")).rfind(R"({"ok":true,)", 0), 0u);
  }
  // The writer looks at the flag only between rounds, so it finishes its set and remove pair and
  // leaves none of its variables behind.
  stop = true;
  writer.join();
}

TEST(Envelope, ShapesAndFaultBarrier) {
  // Members come out sorted by name whatever the insertion order, b before a here, which is why
  // exact text comparisons are stable.
  EXPECT_EQ(take(wrap_json_result([]() -> Result<common::Json> { return common::Json{{"b", 1}, {"a", 2}}; })),
            R"({"ok":true,"result":{"a":2,"b":1}})");
  EXPECT_EQ(take(wrap_json_result([]() -> Result<common::Json> {
              return general(Code::kUnavailable, "x \"quoted\"\n");
            })),
            R"({"message":"x \"quoted\"\n","ok":false})");
  // Only the not-found kind says so; a general failure cannot pose as one.
  EXPECT_EQ(take(wrap_json_result([]() -> Result<common::Json> { return not_found("object not found: a b"); })),
            R"({"message":"object not found: a b","not_found":true,"ok":false})");
  EXPECT_EQ(take(wrap_json_result([]() -> Result<common::Json> { return general(Code::kNotFound, "no file"); })),
            R"({"message":"no file","ok":false})");
  EXPECT_EQ(take(wrap_text_result([]() -> Result<std::string> { return not_found("item not found: d"); })),
            R"({"message":"item not found: d","not_found":true,"ok":false})");
  // An exception becomes a fixed message, and its own text, boom, does not reach the caller.
  EXPECT_EQ(take(wrap_json_result([]() -> Result<common::Json> { throw std::runtime_error("boom"); })),
            R"({"message":"panic","ok":false})");
  EXPECT_EQ(take(wrap_json_result([]() -> Result<common::Json> {
              return common::Json::parse("[").front();  // throws inside the library
            })),
            R"({"message":"panic","ok":false})");
  // Invalid UTF-8 never escapes as such.
  const std::string replaced = take(wrap_json_result([]() -> Result<common::Json> {
    // The stray byte is replaced by U+FFFD, the bytes EF BF BD, and the valid a before it is kept.
    return common::Json(std::string("a\xFF"));
  }));
  EXPECT_EQ(replaced, "{\"ok\":true,\"result\":\"a\xEF\xBF\xBD\"}");
}

struct Recorded {
  std::string token;
  std::uint64_t done, total;
};
std::mutex g_mu;
std::vector<Recorded> g_calls;

void record_progress(const char* token, std::uint64_t done, std::uint64_t total) {
  std::lock_guard<std::mutex> lock(g_mu);
  // The token is copied into a string, so the record does not depend on the pointer once the
  // callback has returned.
  g_calls.push_back({token, done, total});
}

void reinstalling_callback(const char* token, std::uint64_t done, std::uint64_t total) {
  // This replaces the callback while it is still running, which would hang if the slot held a
  // non-recursive lock during the call.
  set_progress_callback(&record_progress);  // must not deadlock
  record_progress(token, done, total);
}

// Of the seven reports only tok and again may arrive. The others meet an empty slot or carry a
// token that is missing, empty or contains a zero byte.
TEST(ProgressSlot, TokensAndReplacement) {
  g_calls.clear();
  report_progress(std::string("t"), 1, 2);  // empty slot
  set_progress_callback(&record_progress);
  report_progress(std::nullopt, 1, 2);
  report_progress(std::string(""), 1, 2);
  report_progress(std::string("tok"), 3, 4);
  // The explicit length keeps the zero byte in the token. As a C string it would reach the
  // callback cut to a, so the report is dropped instead.
  report_progress(std::string("a\0b", 3), 5, 6);
  set_progress_callback(&reinstalling_callback);
  report_progress(std::string("again"), 7, 8);
  set_progress_callback(nullptr);
  report_progress(std::string("gone"), 9, 9);
  // Two entries also prove that again was delivered once, not repeated to the callback installed
  // during the call.
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].token, "tok");
  EXPECT_EQ(g_calls[0].done, 3u);
  EXPECT_EQ(g_calls[0].total, 4u);
  EXPECT_EQ(g_calls[1].token, "again");
}

}  // namespace
}  // namespace tolvo::bridge
