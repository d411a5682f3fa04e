// Storage configuration: reading, validation, the lookup chain and the App
// Group folders.
#include <gtest/gtest.h>

#include "bridge/src/config/container_paths.h"
#include "bridge/src/config/s3_config.h"
#include "tests/bridge/bridge_test_util.h"
#include "tests/support/own_process.h"

namespace tolvo::bridge {
namespace {

using namespace config;

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::ScratchDir;

// Checks how configuration text becomes settings, which source wins when several offer one, and
// how the container folders are chosen. The sources are environment variables and files in scratch
// folders, set through objects that last for one scope. An installed configuration outranks the
// other sources and cannot be taken back, so the tests that depend on installing or on the order
// of sources run in a process of their own.
constexpr char kRequired[] =
    "config fields domain, region, access_key, secret_key, and bucket are required";
constexpr char kDomainBad[] = "config domain must be a hostname without scheme or path";

// Joins the pieces without escaping. A caller can thus pass JSON escapes inside a value, and extra
// has to begin with its own comma.
std::string config_json(const std::string& domain = "s3.example.com",
                        const std::string& bucket = "media", const std::string& extra = "") {
  return R"({"domain":")" + domain + R"(","region":"eu-west-1","access_key":"AK","secret_key":"SK","bucket":")" +
         bucket + "\"" + extra + "}";
}

TEST(ParseS3Config, AcceptedForms) {
  // Spaces, repeated schemes and trailing slashes are stripped from the domain, while the port
  // stays. Fields the parser does not know, such as display_name, are ignored.
  auto object = parse_s3_config(config_json(" https://https://s3.example.com:9000// ", "media",
                                            R"(,"display_name":"Media","read_only":true)"));
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(object->domain, "s3.example.com:9000");
  EXPECT_EQ(object->max_cache_bytes, 0u);

  // The array form goes by position: domain, region, access key, secret key, bucket, and
  // optionally the cache size as a sixth element.
  auto array = parse_s3_config(R"(["http://h.example","r ","a","s","b"])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->domain, "h.example");
  EXPECT_EQ(array->region, "r ");  // only tested for blankness, kept as given

  auto sized = parse_s3_config(R"(["h","r","a","s","b",1048576])");
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->max_cache_bytes, 1048576u);

  // An explicit null counts as an absent size and gives 0.
  auto null_size = parse_s3_config(config_json("h", "b", R"(,"max_cache_bytes":null)"));
  ASSERT_TRUE(null_size) << null_size.error().message;
  EXPECT_EQ(null_size->max_cache_bytes, 0u);
}

TEST(ParseS3Config, RefusedWithTheRightMessage) {
  struct Case {
    std::string text;
    std::string message_start;
  };
  const Case cases[] = {
      {config_json("h", "   "), kRequired},
      {config_json("https:///"), kRequired},
      {config_json("h.example/path"), kDomainBad},
      {config_json("h example"), kDomainBad},
      // Characters that could send the signed request elsewhere.
      {config_json("evil.example@h.example"), kDomainBad},
      {config_json("h.example?x"), kDomainBad},
      {config_json("h.example#x"), kDomainBad},
      {config_json("h.example\\\\x"), kDomainBad},
      {config_json("h.example\\u0000"), kDomainBad},
      {config_json("h..example"), kDomainBad},
      {config_json("h.example:"), kDomainBad},
      {config_json("h.example:70000"), kDomainBad},
      {config_json("h", "bad/bucket"), "config bucket must be a bucket name"},
      {config_json("h", "a@b"), "config bucket must be a bucket name"},
      {config_json("h", "b", R"(,"max_cache_bytes":-1)"), "invalid config JSON: "},
      {config_json("h", "b", R"(,"max_cache_bytes":1.5)"), "invalid config JSON: "},
      {config_json("h", "b", R"(,"bucket":"other")"), "invalid config JSON: duplicate field bucket"},
      {R"({"domain":"h","region":"r","access_key":"a","secret_key":"s"})",
       "invalid config JSON: missing field bucket"},
      {R"({"domain":"h","region":"r","access_key":"a","secret_key":7,"bucket":"b"})",
       "invalid config JSON: field secret_key must be a string"},
      {R"(["h","r","a","s"])", "invalid config JSON: "},
      {R"(["h","r","a","s","b",1,2])", "invalid config JSON: "},
      {"42", "invalid config JSON: "},
      {"", "invalid config JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_s3_config(c.text);
    ASSERT_FALSE(got);
    // rfind from position 0 can match only at the start, so this is a prefix test. The parser's
    // own detail after the prefix is left open.
    EXPECT_EQ(got.error().message.rfind(c.message_start, 0), 0u) << got.error().message;
  }
}

TEST(ParseS3Config, FaultsNeverQuoteTheText) {
  // The secret sits right where the fault is; the message gives kind and place.
  const char* texts[] = {
      R"({"domain":"h","secret_key":"wJalrSECRETKEY" oops})",
      R"({"domain":"h","secret_key":"wJalrSECRETKEY)",
      R"({"secret_key":"wJalrSECRETKEY","domain":tru})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto got = parse_s3_config(text);
    ASSERT_FALSE(got);
    // The search is case-sensitive, so a message may still name the field secret_key; only the
    // value is ruled out.
    EXPECT_EQ(got.error().message.find("SECRET"), std::string::npos) << got.error().message;
    EXPECT_EQ(got.error().message.find("oops"), std::string::npos);
    EXPECT_NE(got.error().message.find("line 1 column "), std::string::npos) << got.error().message;
  }
  // The colon is missing on the third line of the text, so the position has to count lines and not
  // just columns.
  auto multi = parse_s3_config("{\n  \"domain\": \"h\",\n  \"secret_key\" \"x\"\n}");
  ASSERT_FALSE(multi);
  EXPECT_NE(multi.error().message.find("line 3"), std::string::npos) << multi.error().message;
}

TEST(InstallConfig, StoredTextIsNormalisedAndHidesOtherSources) {
  if (!test_support::in_own_process()) return;  // an installed configuration stays for good
  ScratchDir dir;
  ScopedEnv env("TOLVO_FILEPROVIDER_CONFIG_JSON", config_json("env.example", "envbucket"));
  env.set("TOLVO_FILEPROVIDER_GROUP_CONTAINER", dir.path().string());
  // Shows that the variable is in effect before anything is installed. Without this, the later
  // check that it is hidden would prove little.
  ASSERT_EQ(load_s3_config().value().bucket, "envbucket");

  // The written form carries the cleaned domain and spells out the size as 0 even though the input
  // had none.
  EXPECT_EQ(serialize_s3_config(parse_s3_config(config_json("https://x.example/")).value()),
            R"({"domain":"x.example","region":"eu-west-1","access_key":"AK","secret_key":"SK","bucket":"media","max_cache_bytes":0})");

  auto bad = install_config_json("{not json");
  ASSERT_FALSE(bad);
  ASSERT_TRUE(install_config_json(config_json("https://inst.example/", "installed")));
  auto loaded = load_s3_config();
  ASSERT_TRUE(loaded);
  // The variable still names envbucket, so this value can only come from the installed text.
  EXPECT_EQ(loaded->bucket, "installed");
  EXPECT_EQ(loaded->domain, "inst.example");
  // A failed install keeps the previous configuration.
  ASSERT_FALSE(install_config_json(config_json("h", "")));
  // The refused text had an empty bucket; validation has to finish before the stored configuration
  // is replaced.
  EXPECT_EQ(load_s3_config().value().bucket, "installed");
}

TEST(LoadS3Config, SourcesInOrderWithoutFallThroughOnFailure) {
  if (!test_support::in_own_process()) return;  // an installed configuration stays for good
  ScratchDir dir;
  const fs::path container = dir / "group";
  ScopedEnv env("TOLVO_FILEPROVIDER_GROUP_CONTAINER", container.string());
  // nullopt removes the variable, so values from the surrounding environment cannot decide the
  // result.
  env.set("TOLVO_FILEPROVIDER_CONFIG_JSON", std::nullopt);
  env.set("TOLVO_FILEPROVIDER_CONFIG", std::nullopt);

  auto none = load_s3_config();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "S3 config is not installed in bridge memory and TOLVO_FILEPROVIDER_CONFIG_JSON is empty");

  // From here on each step adds a source that ranks higher, and the lower ones stay in place. A
  // wrong order therefore shows up as the wrong bucket name.
  test::write_text(container / "config.json", config_json("h", "top"));
  EXPECT_EQ(load_s3_config().value().bucket, "top");
  // The file in the storage folder outranks config.json at the top of the container.
  test::write_text(container / "File Provider Storage" / ".tolvo-config.json", config_json("h", "fps"));
  EXPECT_EQ(load_s3_config().value().bucket, "fps");

  // A named file that is missing or blank is passed over...
  env.set("TOLVO_FILEPROVIDER_CONFIG", (dir / "missing.json").string());
  EXPECT_EQ(load_s3_config().value().bucket, "fps");
  test::write_text(dir / "blank.json", "  \n");
  env.set("TOLVO_FILEPROVIDER_CONFIG", (dir / "blank.json").string());
  EXPECT_EQ(load_s3_config().value().bucket, "fps");
  test::write_text(dir / "named.json", config_json("h", "named"));
  // The spaces around the path must be trimmed, or the file would not be found and "fps" would be
  // returned.
  env.set("TOLVO_FILEPROVIDER_CONFIG", " " + (dir / "named.json").string() + " ");
  EXPECT_EQ(load_s3_config().value().bucket, "named");

  // ... but a variable that is present decides, even when it is broken.
  env.set("TOLVO_FILEPROVIDER_CONFIG_JSON", "   ");
  // A variable holding only spaces counts as absent, so the named file still decides.
  EXPECT_EQ(load_s3_config().value().bucket, "named");
  env.set("TOLVO_FILEPROVIDER_CONFIG_JSON", "{broken");
  auto broken = load_s3_config();
  // Three valid files are still in reach, so an error here proves that the chain stops at a broken
  // variable.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message.rfind("invalid config JSON: ", 0), 0u);
  env.set("TOLVO_FILEPROVIDER_CONFIG_JSON", config_json("h", "envjson"));
  EXPECT_EQ(load_s3_config().value().bucket, "envjson");
}

TEST(LoadS3Config, AFileIsReadAgainOnlyOnceItsStampChanged) {
  ScratchDir dir;
  ScopedEnv env("TOLVO_FILEPROVIDER_GROUP_CONTAINER", (dir / "group").string());
  env.set("TOLVO_FILEPROVIDER_CONFIG_JSON", std::nullopt);
  const fs::path file = dir / "named.json";
  env.set("TOLVO_FILEPROVIDER_CONFIG", file.string());
  // Far enough in the past that the file does not count as young; young files are read on every
  // call and would hide the caching.
  constexpr std::int64_t kLongAgo = 1600000000;

  test::write_text(file, config_json("h", "one"));
  // Rewrites in place to set the old time while keeping the inode, which later steps rely on.
  test_support::rewrite_in_place(file, config_json("h", "one"), kLongAgo);
  EXPECT_EQ(load_s3_config().value().bucket, "one");

  // New bytes under the same inode, time and size: not read again.
  test_support::rewrite_in_place(file, config_json("h", "two"), kLongAgo);
  // "two" is as long as "one", so inode, time and size are unchanged and the earlier result is
  // served.
  EXPECT_EQ(load_s3_config().value().bucket, "one");

  // Any one of time, size and identity changed: read again.
  test_support::rewrite_in_place(file, config_json("h", "two"), kLongAgo + 1);
  EXPECT_EQ(load_s3_config().value().bucket, "two");
  // The time stays as it was and only the length differs, "three" against "two".
  test_support::rewrite_in_place(file, config_json("h", "three"), kLongAgo + 1);
  EXPECT_EQ(load_s3_config().value().bucket, "three");
  test::write_text(dir / "other.json", config_json("h", "thr33"));
  test_support::rewrite_in_place(dir / "other.json", config_json("h", "thr33"), kLongAgo + 1);
  // "thr33" has the length of "three" and the file was given the same time, so after the rename
  // only the inode tells the two apart.
  fs::rename(dir / "other.json", file);
  EXPECT_EQ(load_s3_config().value().bucket, "thr33");

  // Written just now, twice within one tick of the file system's clock at the
  // same size: each is seen, since a young file is read every time.
  test::write_text(file, config_json("h", "fresh1"));
  EXPECT_EQ(load_s3_config().value().bucket, "fresh1");
  // Same length as before, and perhaps the same timestamp, so the stamp alone could not reveal
  // this change.
  test::write_text(file, config_json("h", "fresh2"));
  EXPECT_EQ(load_s3_config().value().bucket, "fresh2");

  // Removed: the chain goes on to the container, and a file that appears
  // there is seen at the next call.
  fs::remove(file);
  // No other source exists at this point, so the call must fail and not return the last
  // configuration read from the removed file.
  EXPECT_FALSE(load_s3_config());
  test::write_text(dir / "group" / "config.json", config_json("h", "top"));
  EXPECT_EQ(load_s3_config().value().bucket, "top");
}

TEST(GroupContainer, CandidateChoice) {
  ScratchDir dir;
  // The override must be out of the way for the search below HOME to run.
  ScopedEnv env("TOLVO_FILEPROVIDER_GROUP_CONTAINER", "  ");  // blank counts as unset
  env.set("HOME", dir.path().string());
  const fs::path lib = dir / "Library";
  const fs::path first = lib / "Group Containers" / "QM7ZX2RLT4.group.com.tolvo.fileprovider";
  const fs::path third = lib / "Group Containers" / "com.tolvo.fileprovider";
  const fs::path fourth = lib / "GroupContainers" / "com.tolvo.fileprovider";

  // Nothing exists: the first candidate is created.
  EXPECT_EQ(group_container_root().value(), first);
  EXPECT_TRUE(fs::is_directory(first));
  // A candidate holding config.json wins over an earlier one without it.
  test::write_text(third / "config.json", "{}");
  // The first candidate exists since the call above, so existence alone would have picked it;
  // config.json decides.
  EXPECT_EQ(group_container_root().value(), third);
  fs::remove_all(first);
  fs::remove_all(third);
  fs::create_directories(fourth);
  // With the first and third gone, an existing folder is preferred to creating the first candidate
  // again.
  EXPECT_EQ(group_container_root().value(), fourth);

  EXPECT_EQ(cache_root().value(), fourth / "cache");
  EXPECT_EQ(file_provider_storage_root().value(), fourth / "File Provider Storage");
  // Asking for the cache path also creates the folder.
  EXPECT_TRUE(fs::is_directory(fourth / "cache"));

  env.set("HOME", std::nullopt);
  auto no_home = group_container_root();
  // Without HOME there is no base for the candidates, and the call reports that and does not fall
  // back to some other folder.
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().message, "HOME is not set; cannot locate app-group directory");
}

TEST(GroupContainer, OverrideIsMadeAbsolute) {
  ScratchDir dir;
  // The working directory belongs to the whole process. It is put back before the first assertion,
  // so a fatal failure cannot leave later tests in the scratch folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  ScopedEnv env("TOLVO_FILEPROVIDER_GROUP_CONTAINER", "rel/container");
  // Has to run while the scratch folder is current, since the relative override is resolved
  // against it.
  auto root = group_container_root();
  fs::current_path(cwd);
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->is_absolute());
  EXPECT_EQ(*root, dir.path() / "rel" / "container");

  // A regular file stands where a parent folder is needed, so creating the container must fail.
  test::write_text(dir / "file", "x");
  env.set("TOLVO_FILEPROVIDER_GROUP_CONTAINER", (dir / "file" / "sub").string());
  auto blocked = group_container_root();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message.rfind("create override group-container directory failed: ", 0), 0u);
}

TEST(EnvU64, TimeToLiveSettings) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t expected;
  };
  // 20 is the default for a value that is unset or not a number. Surrounding spaces and a plus
  // sign are accepted, and 0 is a real setting, not a request for the default.
  // 18446744073709551616 is 2^64, one more than fits, and gives the default instead of being
  // clamped.
  const Case cases[] = {
      {std::nullopt, 20}, {" 45 ", 45}, {"+7", 7}, {"0", 0}, {"-1", 20},
      {"abc", 20},        {"", 20},     {"18446744073709551616", 20}, {"\xFF", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Made anew in each pass, so that one case's value does not carry over into the next.
    ScopedEnv env(kItemTtlVar, c.value);
    EXPECT_EQ(env_u64(kItemTtlVar), c.expected);
  }
}

}  // namespace
}  // namespace tolvo::bridge
