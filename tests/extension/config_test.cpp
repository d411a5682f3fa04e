// The App Group configuration: its record, the chain of sources, the settings
// derived from it, the cache folders and the hand-over to the bridge.
#include <cstdlib>

#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "common/child_process.h"
#include "common/text.h"
#include "extension/app_group_paths.h"
#include "extension/extension_s3_config.h"
#include "platform/fileprovider/bundle.h"
#include "platform/fileprovider/file_manager.h"
#include "tests/extension/extension_test_support.h"
#include "tests/support/own_process.h"
#include "tests/support/text_files.h"

namespace tolvo::extension::test {
namespace {

// Holds the five fields a configuration needs and nothing more. Key order and the absence of
// whitespace matter, because DecodingTable compares encoded() with this text byte for byte; the
// slash in the secret makes that comparison fail if an encoder writes it as "\/". The hand-over
// tests search logs and environments for the word TOPSECRET, so it must not turn up in harmless
// texts.
const std::string kValid =
    R"({"domain":"s3.localhost:9","region":"r","access_key":"AK","secret_key":"TOPSECRET/KEY","bucket":"media"})";

// Cuts the closing brace off kValid and puts it back after the extra members, so
// `"read_only":true` gives `..."bucket":"media","read_only":true}`. The argument must be one or
// more members without braces; an empty one would leave a trailing comma and break the JSON.
std::string with(const std::string& extra) { return kValid.substr(0, kValid.size() - 1) + "," + extra + "}"; }

// Rows with code 0 must decode and survive a round trip through encoded(); the others must fail
// with that code. The table expects 4865 where the bucket is absent or null, and 4864 where a
// value has the wrong type or range, the top level is an array or the text is not JSON.
TEST(ExtensionS3Config, DecodingTable) {
  struct Case {
    std::string text;
    long code;  // 0: decodes
    std::optional<bool> read_only = std::nullopt;
    std::optional<std::uint64_t> max = std::nullopt;
  };
  // The optional fields differ in strictness: a string in read_only still decodes, to true, while
  // a string in max_cache_bytes or a number in display_name rejects the whole record. Null counts
  // as absent, and an unknown key such as "other" is ignored. An explicit false stays false and is
  // kept apart from an absent switch.
  const Case cases[] = {
      {kValid, 0},
      {with(R"("max_cache_bytes":1024,"read_only":false,"display_name":"X","other":[1])"), 0, false, 1024},
      {with(R"("max_cache_bytes":null,"read_only":null,"display_name":null)"), 0},
      // Fail closed: a switch that is not a boolean makes the domain read-only.
      {with(R"("read_only":"false")"), 0, true},
      {with(R"("read_only":0)"), 0, true},
      {with(R"("read_only":{})"), 0, true},
      {with(R"("read_only":true)"), 0, true},
      {R"({"domain":"d","region":"r","access_key":"a","secret_key":"s"})", 4865},
      {R"({"domain":"d","region":"r","access_key":"a","secret_key":"s","bucket":null})", 4865},
      {R"({"domain":"d","region":"r","access_key":"a","secret_key":"s","bucket":5})", 4864},
      {R"(["d","r","a","s","b"])", 4864},
      {with(R"("max_cache_bytes":-1)"), 4864},
      {with(R"("max_cache_bytes":1.5)"), 4864},
      {with(R"("max_cache_bytes":"1")"), 4864},
      {with(R"("display_name":7)"), 4864},
      {"not json", 4864},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = TolvoExtensionS3Config::decode(c.text);
    if (c.code != 0) {
      // A failed ASSERT leaves the whole test, not just this row, so the lines below it can rely
      // on there being an error to read.
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().domain(), fp::NSCocoaErrorDomain);
      EXPECT_EQ(config.error().code(), c.code);
      continue;
    }
    ASSERT_TRUE(config) << config.error().localizedDescription();
    EXPECT_EQ(config->read_only, c.read_only);
    EXPECT_EQ(config->max_cache_bytes, c.max);
    EXPECT_EQ(config->secret_key.empty(), false);
    // Encoding keeps the record and nothing else.
    EXPECT_EQ(TolvoExtensionS3Config::decode(config->encoded()).value(), *config);
    EXPECT_EQ(config->encoded().find("other"), std::string::npos);
  }
  // Also shows that unset optional fields are left out rather than written as null, since kValid
  // has none of them.
  EXPECT_EQ(TolvoExtensionS3Config::decode(kValid)->encoded(), kValid);
}

// This check reads the switch from the raw text and does not need a complete record. The row with
// "display_name":5 has no region, keys or bucket and would not decode, yet its true must count.
// Absent and null mean writable, any other non-boolean means read-only, and text without a
// top-level object gives false.
TEST(ExtensionS3Config, ReadOnlySwitchFailsClosed) {
  struct Case {
    std::string text;
    bool read_only;
  };
  const Case cases[] = {
      {kValid, false},
      {with(R"("read_only":true)"), true},
      {with(R"("read_only":false)"), false},
      {with(R"("read_only":null)"), false},
      {with(R"("read_only":"no")"), true},
      // Whatever else the object holds: the bridge may still accept it.
      {R"({"domain":"d","read_only":true,"display_name":5})", true},
      {R"({"read_only":"yes"})", true},
      {R"([{"read_only":true}])", false},
      {"{broken", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(configurationIsReadOnly(c.text), c.read_only);
  }
}

// GoogleTest builds a new Config for each TEST_F, but environment variables and the bridge's
// configuration belong to the process. That is why the tests which hand a configuration over also
// check in_own_process().
class Config : public ExtensionWorld {
 protected:
  // The folders the path fallback looks at, under the home's "Library".
  fs::path library(const std::string& rest) const { return home_ / "Library" / rest; }
};

// Three files carry different display names, so the name that comes back tells which one was read.
// "Hidden" must beat "Top" in the same container, and "Path" must not be considered at all,
// because a container the system knows switches the path fallback off.
TEST_F(Config, AKnownGroupIsTheOnlyContainerAndItsHiddenFileWins) {
  // Ties the group identifier to a folder under the home, here home_ / "known".
  know_groups({{kGroup, "known"}});
  write("known/File Provider Storage/.tolvo-config.json", with(R"("display_name":"Hidden")"));
  write("known/config.json", with(R"("display_name":"Top")"));
  write("Library/Group Containers/" + std::string(kGroup) + "/config.json", with(R"("display_name":"Path")"));

  EXPECT_EQ(AppGroupPaths::groupContainerURL(), home_ / "known");
  const auto text = AppGroupPaths::sharedConfigJSONString();
  ASSERT_TRUE(text);
  EXPECT_EQ(TolvoExtensionS3Config::decode(*text)->display_name, "Hidden");
  EXPECT_TRUE(diag_contains("shared config loaded from app-group file suite=" + std::string(kGroup) +
                            " path=" + (home_ / "known/File Provider Storage/.tolvo-config.json").string()));
  EXPECT_FALSE(diag_contains("security app-group container unavailable"));
  EXPECT_FALSE(diag_contains("path-fallback"));
}

// Walks the order of the sources: hidden file, config.json, preference of the group, preference of
// the fallback group. No group is made known here, so the files are looked for through the path
// fallback.
TEST_F(Config, SourceChainTable) {
  const std::string container = "Library/Group Containers/" + std::string(kGroup);
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;       // relative to home
    std::map<std::string, std::string> preferences;  // suite -> value
    // Leaving this as std::nullopt would expect a configuration that was found but has no name,
    // which is why "nothing found" needs a marker of its own.
    std::optional<std::string> display_name;        // of the configuration found; "-" none found
    std::vector<std::string> diag;                  // texts the unified log must hold ({home}: the home folder)
  };
  // In the first row the hidden file lacks its bucket, so it is logged and passed over instead of
  // ending the search. In the trimmed-preference row the fallback suite holds kValid, which has no
  // display name, so picking the wrong suite would show up as a missing name.
  const std::vector<Case> cases = {
      {"bad hidden file falls through to config.json",
       {{container + "/File Provider Storage/.tolvo-config.json",
         R"({"domain":"d","region":"r","access_key":"a","secret_key":"s"})"},
        {container + "/config.json", with(R"("display_name":"Top")")}},
       {},
       "Top",
       {"app-group file load failed suite=path-fallback path={home}/" + container +
            "/File Provider Storage/.tolvo-config.json error=The data couldn’t be read because it is missing.",
        "security app-group container unavailable; will try path fallback"}},
      {"files beat preferences",
       {{container + "/config.json", with(R"("display_name":"File")")}},
       {{kGroup, with(R"("display_name":"Pref")")}},
       "File",
       {}},
      {"group suite preference, trimmed",
       {},
       {{kGroup, " \n\t" + with(R"("display_name":"Pref")") + " \n"}, {kFallbackGroup, kValid}},
       "Pref",
       {"app-group file not readable suite=path-fallback", "shared config loaded from CFPreferences suite=" +
                                                               std::string(kGroup)}},
      {"blank group preference counts as absent",
       {},
       {{kGroup, " \n "}, {kFallbackGroup, with(R"("display_name":"Fallback")")}},
       "Fallback",
       {"shared config loaded from CFPreferences suite=com.tolvo.fileprovider"}},
      {"nothing anywhere", {}, {}, "-", {"shared config missing from App Group preferences"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs an empty start: the last one expects nothing to be found, and the row before
    // it has just stored a usable fallback preference.
    fresh_home();
    for (const auto& [path, text] : c.files) write(path, text);
    for (const auto& [suite, value] : c.preferences) write_preference(suite, value);

    const auto text = AppGroupPaths::sharedConfigJSONString();
    if (c.display_name == "-") {
      EXPECT_FALSE(text);
    } else {
      ASSERT_TRUE(text);
      EXPECT_EQ(TolvoExtensionS3Config::decode(*text)->display_name, c.display_name);
      // Trimming the result again must change nothing, which proves the blanks around the stored
      // preference were already removed.
      EXPECT_EQ(*text, std::string(common::trim_unicode_whitespace(*text)));
    }
    for (std::string d : c.diag) {
      // The loop variable is a copy, so the placeholder can be replaced although the table is
      // const. The 6 is the length of "{home}", and only its first occurrence is replaced.
      if (const auto at = d.find("{home}"); at != std::string::npos) d.replace(at, 6, home_.path().string());
      EXPECT_TRUE(diag_contains(d)) << d;
    }
  }
}

// The same odd record is sent through both kinds of source. From a file it is decoded and encoded
// again, which drops "unknown" and turns the string "true" into a boolean; from a preference it
// comes back unchanged. isReadOnly() must give the same answer for both forms.
TEST_F(Config, FileConfigurationsAreReencodedPreferencesPassAsStored) {
  const std::string container = "Library/Group Containers/" + std::string(kGroup);
  write(container + "/config.json", "  " + with(R"("unknown":1,"read_only":"true")") + "\n");
  auto text = AppGroupPaths::sharedConfigJSONString();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("unknown"), std::string::npos);
  EXPECT_EQ(text->find("max_cache_bytes"), std::string::npos);
  // A non-boolean switch is accepted as read-only instead of passing the file over.
  EXPECT_NE(text->find(R"("read_only":true)"), std::string::npos);
  EXPECT_TRUE(AppGroupPaths::isReadOnly());

  // Files come before preferences, so the file has to go before the preference can be seen.
  ASSERT_TRUE(fp::FileManager::removeItem(home_ / container / "config.json"));
  write_preference(kGroup, with(R"("unknown":1,"read_only":"true")"));
  EXPECT_EQ(AppGroupPaths::sharedConfigJSONString(), with(R"("unknown":1,"read_only":"true")"));
  EXPECT_TRUE(AppGroupPaths::isReadOnly());

  write_preference(kGroup, with(R"("read_only":false)"));
  EXPECT_FALSE(AppGroupPaths::isReadOnly());
  // Text that cannot be parsed counts as writable here, in line with the "{broken" row of
  // ReadOnlySwitchFailsClosed.
  write_preference(kGroup, "{not json");
  EXPECT_FALSE(AppGroupPaths::isReadOnly());
}

// Drives the cached result through one change at a time, so that each sign of a changed file is
// tested separately: modification time, replacement, removal, and then the appearance of another
// source.
TEST_F(Config, TheChainIsReadAgainOnlyWhenOneOfItsFilesChanged) {
  const std::string relative = "Library/Group Containers/" + std::string(kGroup) + "/config.json";
  const fs::path file = home_ / relative;
  // A fixed time lets the test decide what looks changed: rewriting with the same value hides new
  // bytes, and adding 1 reveals them.
  constexpr std::int64_t kLongAgo = 1600000000;
  // Every call goes through the source chain, so each one is a chance to read again. "-" stands
  // for no configuration and "?" for one without a name.
  auto name = [] {
    const auto text = AppGroupPaths::sharedConfigJSONString();
    return text ? TolvoExtensionS3Config::decode(*text)->display_name.value_or("?") : "-";
  };
  write(relative, with(R"("display_name":"One")"));
  // Writes the same bytes once more only to set the file's time, so that the first name() call
  // remembers a state the next rewrite can reproduce exactly.
  test_support::rewrite_in_place(file, with(R"("display_name":"One")"), kLongAgo);
  EXPECT_EQ(name(), "One");

  // New bytes under the same inode, time and size: neither read nor logged.
  log_->clear();
  // "Two" is as long as "One", so the size stays equal. The outdated "One" is the wanted answer:
  // it shows that the file was not opened again.
  test_support::rewrite_in_place(file, with(R"("display_name":"Two")"), kLongAgo);
  EXPECT_EQ(name(), "One");
  EXPECT_EQ(AppGroupPaths::sharedDisplayName(), "One");
  EXPECT_FALSE(diag_contains("shared config loaded"));

  // A new time, a replaced file, a removed one: each seen at the next call.
  test_support::rewrite_in_place(file, with(R"("display_name":"Two")"), kLongAgo + 1);
  EXPECT_EQ(name(), "Two");
  EXPECT_TRUE(diag_contains("shared config loaded from app-group file"));
  // The replacement is prepared beside the original and given the time the current file already
  // has, so the time cannot give the change away. The rename then puts a different file, with a
  // different inode and size, under the old path.
  write("replacement.json", with(R"("display_name":"Tre","read_only":true)"));
  test_support::rewrite_in_place(home_ / "replacement.json", with(R"("display_name":"Tre","read_only":true)"),
                                 kLongAgo + 1);
  fs::rename(home_ / "replacement.json", file);
  EXPECT_EQ(name(), "Tre");
  EXPECT_TRUE(AppGroupPaths::isReadOnly());
  ASSERT_TRUE(fs::remove(file));
  EXPECT_EQ(name(), "-");
  // The switch was true a moment ago; once the file is gone the remembered value must go with it.
  EXPECT_FALSE(AppGroupPaths::isReadOnly());

  // The files of the other sources count too: a hidden file that appears,
  // and a preference written just now.
  write("Library/Group Containers/" + std::string(kGroup) + "/File Provider Storage/.tolvo-config.json",
        with(R"("display_name":"Hidden")"));
  EXPECT_EQ(name(), "Hidden");
  ASSERT_TRUE(fs::remove(home_ / "Library/Group Containers" / kGroup / "File Provider Storage/.tolvo-config.json"));
  write_preference(kGroup, with(R"("display_name":"Pref")"));
  EXPECT_EQ(name(), "Pref");
  // Has the same length as the value before it and follows at once, so the change must be noticed
  // without any help from the size.
  write_preference(kGroup, with(R"("display_name":"Prf2")"));
  EXPECT_EQ(name(), "Prf2");
}

// Establishes the order of the fallback folders: "GroupContainers/com.tolvo.fileprovider", then
// "Group Containers" with the group identifier, then "Group Containers/com.tolvo.fileprovider".
// The first name has no space in it, which is easy to misread.
TEST_F(Config, PathFallbackContainers) {
  // Nothing exists: the second candidate, not created, searched as "path-fallback".
  EXPECT_EQ(AppGroupPaths::groupContainerURL(), library("Group Containers/" + std::string(kGroup)));
  EXPECT_FALSE(fs::exists(library("Group Containers")));
  (void)AppGroupPaths::sharedConfigJSONString();
  EXPECT_TRUE(diag_contains("app-group file not readable suite=path-fallback path=" +
                            library("Group Containers/" + std::string(kGroup) +
                                    "/File Provider Storage/.tolvo-config.json")
                                .string()));

  // The first existing candidate wins, in the fixed order.
  ASSERT_TRUE(fp::FileManager::createDirectory(library("Group Containers/" + std::string(kGroup)), true));
  // Creates the lower-ranked folder second and the top-ranked one last, so the winner is decided
  // by rank and not by which was made first.
  ASSERT_TRUE(fp::FileManager::createDirectory(library("Group Containers/com.tolvo.fileprovider"), true));
  EXPECT_EQ(AppGroupPaths::groupContainerURL(), library("Group Containers/" + std::string(kGroup)));
  ASSERT_TRUE(fp::FileManager::createDirectory(library("GroupContainers/com.tolvo.fileprovider"), true));
  EXPECT_EQ(AppGroupPaths::groupContainerURL(), library("GroupContainers/com.tolvo.fileprovider"));

  // A known group that is only the fallback identifier still comes first.
  know_groups({{kFallbackGroup, "fallback-group"}});
  // The source field reports which identifier matched. The container it leads to must win even
  // though all three fallback folders exist by now.
  const auto scoped = AppGroupPaths::securityScopedGroupContainerURL();
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->source, kFallbackGroup);
  EXPECT_EQ(AppGroupPaths::groupContainerURL(), home_ / "fallback-group");
}

// Follows the fallback steps for the name: the configured one, CFBundleDisplayName, CFBundleName,
// and last the bundle's folder name without ".appex". Values are trimmed, and one that is blank or
// not a string is passed over.
TEST_F(Config, DisplayNames) {
  const std::string container = "Library/Group Containers/" + std::string(kGroup);
  // Taken from the running test program instead of written out, since its bundle name depends on
  // how the test is built.
  const std::string bundle_name = AppGroupPaths::bundleDisplayName(fp::Bundle::main());
  EXPECT_EQ(AppGroupPaths::sharedDisplayName(), bundle_name);  // no configuration
  write(container + "/config.json", with(R"("display_name":"  Tolvo Media \n")"));
  EXPECT_EQ(AppGroupPaths::sharedDisplayName(), "Tolvo Media");
  write(container + "/config.json", with(R"("display_name":"   ")"));
  EXPECT_EQ(AppGroupPaths::sharedDisplayName(), bundle_name);

  struct Case {
    std::string info;
    std::string name;
  };
  const Case cases[] = {
      {"<key>CFBundleDisplayName</key><string> Shown </string><key>CFBundleName</key><string>Named</string>",
       "Shown"},
      {"<key>CFBundleDisplayName</key><string>  </string><key>CFBundleName</key><string>Named</string>", "Named"},
      {"<key>CFBundleDisplayName</key><integer>1</integer>", "TolvoFileProviderExtension"},
      {"", "TolvoFileProviderExtension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    // A new folder for each row puts every bundle at its own path, so no row can meet the
    // Info.plist of an earlier one.
    test_support::TempDir bundles;
    ASSERT_TRUE(bundles.write("TolvoFileProviderExtension.appex/Contents/Info.plist",
                              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + c.info + "</dict></plist>"));
    EXPECT_EQ(AppGroupPaths::bundleDisplayName(fp::Bundle::atPath(bundles / "TolvoFileProviderExtension.appex")),
              c.name);
  }
}

// Preparing the cache creates "hydrated" and deletes one file by name. keep.txt guards against
// clearing the whole logs folder instead.
TEST_F(Config, CacheLayoutAndTheObsoleteLog) {
  const fs::path container = library("Group Containers/" + std::string(kGroup));
  write("Library/Group Containers/" + std::string(kGroup) + "/cache/logs/fileprovider.log", "old");
  write("Library/Group Containers/" + std::string(kGroup) + "/cache/logs/keep.txt", "keep");
  AppGroupPaths::ensureCacheLayout();
  EXPECT_TRUE(fs::is_directory(container / "cache" / "hydrated"));
  EXPECT_FALSE(fs::exists(container / "cache" / "logs" / "fileprovider.log"));
  EXPECT_TRUE(fs::exists(container / "cache" / "logs" / "keep.txt"));
}

// Takes over the bridge's string: it is copied first and then released through the bridge's own
// function, so the caller must not use the pointer again. A null answer becomes an empty string.
std::string bridge_answer(char* text) {
  std::string out = text == nullptr ? "" : text;
  tolvo_fileprovider_string_free(text);
  return out;
}

TEST_F(Config, HandOverToTheBridgeKeepsTheSecretOutOfLogsAndEnvironment) {
  if (!test_support::in_own_process()) return;  // the hand-over to the bridge is once per process
  const std::string container = "Library/Group Containers/" + std::string(kGroup);
  write_preference(kGroup, kValid);
  // Whatever a launcher left there is not inherited by child processes either.
  set_env("TOLVO_FILEPROVIDER_CONFIG_JSON", kValid);

  AppGroupPaths::configureBraskBridgeEnvironment();

  const fs::path group = library("Group Containers/" + std::string(kGroup));
  EXPECT_EQ(fp::ProcessInfo::environmentValue("TOLVO_FILEPROVIDER_GROUP_CONTAINER"), group.string());
  // The path is set although no such file exists in this test: the configuration came from a
  // preference.
  EXPECT_EQ(fp::ProcessInfo::environmentValue("TOLVO_FILEPROVIDER_CONFIG"), (group / "config.json").string());
  EXPECT_FALSE(fp::ProcessInfo::environmentValue("TOLVO_FILEPROVIDER_CONFIG_JSON"));
  // Installed in the bridge: the root answers without any other source.
  EXPECT_EQ(bridge_answer(stat_item("")).rfind(R"({"ok":true,)", 0), 0u);

  // The logs may state the size of the configuration but not its content, so the expected messages
  // are built from the byte count.
  const std::string bytes = std::to_string(kValid.size());
  EXPECT_TRUE(log_->contains("runtime", "bridge: bridge set_config_json begin bytes=" + bytes));
  EXPECT_TRUE(log_->contains("runtime", "bridge: bridge set_config_json ok"));
  EXPECT_TRUE(diag_contains("bridge config installed bytes=" + bytes));
  EXPECT_TRUE(diag_contains("bridge config json injected bytes=" + bytes));
  EXPECT_TRUE(diag_contains("bridge env set group=" + group.string() + " config=" + (group / "config.json").string()));
  for (const auto& e : log_->entries()) EXPECT_EQ(e.message.find("TOPSECRET"), std::string::npos) << e.message;
  EXPECT_EQ(plugin_log_text().find("TOPSECRET"), std::string::npos);

  // A child process started with the inherited environment sees no secret.
  common::ProcessSpec spec;
  spec.argv = {"/usr/bin/env"};
  auto run = common::run_and_capture(spec);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->status.success());
  // Proves that the child really inherited this environment; without it, the missing secret below
  // could simply mean that nothing was passed on.
  EXPECT_NE(run->out.find("TOLVO_FILEPROVIDER_GROUP_CONTAINER="), std::string::npos);
  EXPECT_EQ(run->out.find("TOPSECRET"), std::string::npos);
}

TEST_F(Config, TheEnvironmentIsSetOncePerProcess) {
  if (!test_support::in_own_process()) return;  // the hand-over to the bridge is once per process
  know_groups({{kGroup, "first"}});
  write("first/config.json", kValid);
  AppGroupPaths::configureBraskBridgeEnvironment();
  EXPECT_EQ(fp::ProcessInfo::environmentValue("TOLVO_FILEPROVIDER_GROUP_CONTAINER"), (home_ / "first").string());

  // A second extension object with another container and no configuration
  // changes neither the environment nor the bridge's configuration.
  know_groups({{kGroup, "second"}});
  // Cleared so that the empty log further down proves the second call did nothing worth logging.
  log_->clear();
  AppGroupPaths::configureBraskBridgeEnvironment();
  EXPECT_EQ(fp::ProcessInfo::environmentValue("TOLVO_FILEPROVIDER_GROUP_CONTAINER"), (home_ / "first").string());
  EXPECT_TRUE(log_->entries().empty());
  // The second container holds no configuration, so a good answer can only come from the one
  // installed by the first call.
  EXPECT_EQ(bridge_answer(stat_item("")).rfind(R"({"ok":true,)", 0), 0u);
}

// With no source available the hand-over is logged as failed and set_config_json is not reached.
// The bridge then reports the missing configuration itself, and its whole answer is compared.
TEST_F(Config, WithoutAConfigurationTheBridgeIsLeftToItsOwnSources) {
  if (!test_support::in_own_process()) return;  // the hand-over to the bridge is once per process
  AppGroupPaths::configureBraskBridgeEnvironment();
  EXPECT_FALSE(fp::ProcessInfo::environmentValue("TOLVO_FILEPROVIDER_CONFIG_JSON"));
  EXPECT_TRUE(diag_contains("bridge config json injection failed path="));
  EXPECT_FALSE(log_->contains("runtime", "set_config_json"));
  EXPECT_EQ(bridge_answer(stat_item("")),
            R"({"message":"S3 config is not installed in bridge memory and TOLVO_FILEPROVIDER_CONFIG_JSON is empty","ok":false})");
}

TEST_F(Config, ARefusedConfigurationIsLoggedWithoutItsText) {
  if (!test_support::in_own_process()) return;  // the hand-over to the bridge is once per process
  // The domain is a string, so the record has the right shape, but it carries a scheme and a path
  // and the bridge accepts only a hostname. The refusal therefore comes from the bridge, with the
  // reason in the runtime log and a general error in the extension's.
  write_preference(kGroup, R"({"domain":"https://host/path","region":"r","access_key":"a","secret_key":"TOPSECRET","bucket":"b"})");
  AppGroupPaths::configureBraskBridgeEnvironment();
  EXPECT_TRUE(diag_contains("bridge config install failed error=The operation couldn’t be completed. "
                            "(TolvoFileProviderExtension.BraskBridgeError error 0.)"));
  EXPECT_TRUE(log_->contains("runtime", "bridge set_config_json failed: config domain must be a hostname"));
  for (const auto& e : log_->entries()) EXPECT_EQ(e.message.find("TOPSECRET"), std::string::npos) << e.message;
}

}  // namespace
}  // namespace tolvo::extension::test
