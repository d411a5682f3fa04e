// What the platform keeps for the process: the environment store, the user's
// folders, App Group containers, preference stores and bundles, on real
// files in a private folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "platform/fileprovider/app_group_containers.h"
#include "platform/fileprovider/bundle.h"
#include "platform/fileprovider/file_manager.h"
#include "platform/fileprovider/preferences.h"
#include "platform/fileprovider/process_info.h"
#include "tests/support/temp_dir.h"

namespace tolvo::platform::fileprovider {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Wraps key and value elements in a complete XML property list. The body goes in as it stands,
// without escaping, so a caller has to pass well-formed XML with each key followed by its value.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>" +
         body + "</dict></plist>\n";
}

// Points HOME at the test's own folder before each test, so that paths derived from the home
// folder land in dir_. The setting is process-wide and stays in place after a test; the next SetUp
// replaces it.
class Stores : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ProcessInfo::setEnvironmentValue("HOME", dir_.path().string())); }
  TempDir dir_;
};

// An in-memory environment that logs each name it is asked for, so a test can tell a lookup made
// through the store from one that went to the process environment.
class RecordingStore final : public EnvironmentStore {
 public:
  std::optional<std::string> value(const std::string& name) override {
    // Logged before the lookup, so a name that is not set leaves a trace too.
    reads.push_back(name);
    const auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // An empty optional removes the name, while an empty text is kept as a value. The answer is true
  // for whatever arrives, so a false from ProcessInfo::setEnvironmentValue cannot have come from
  // this store.
  bool setValue(const std::string& name, const std::optional<std::string>& value) override {
    if (value) {
      values[name] = *value;
    } else {
      values.erase(name);
    }
    return true;
  }
  std::map<std::string, std::string> values;
  std::vector<std::string> reads;
};

TEST(ProcessInfoTest, EveryAccessGoesThroughTheInstalledStore) {
  // The spaces around the "v" show that values are kept as given, without trimming.
  ASSERT_TRUE(ProcessInfo::setEnvironmentValue("TOLVO_PI_TEST", " v "));
  EXPECT_EQ(ProcessInfo::environmentValue("TOLVO_PI_TEST"), " v ");
  EXPECT_STREQ(::getenv("TOLVO_PI_TEST"), " v ");  // the default store is the process environment

  auto store = std::make_shared<RecordingStore>();
  // Written straight into the map, so the seeding does not show up in reads.
  store->values["HOME"] = "/home/from-store";
  ProcessInfo::installEnvironmentStore(store);
  EXPECT_EQ(FileManager::homeDirectoryForCurrentUser(), "/home/from-store");
  EXPECT_TRUE(ProcessInfo::setEnvironmentValue("X", "1"));
  EXPECT_EQ(store->values["X"], "1");
  EXPECT_FALSE(::getenv("X"));
  // One entry: finding the home folder asked for HOME once, and setting X read nothing.
  EXPECT_EQ(store->reads, std::vector<std::string>{"HOME"});

  // An empty name, a name with "=" and a value holding a NUL are refused even though the installed
  // store would take them. The explicit length 3 matters: built from the bare literal, the view
  // would end at the NUL and be just "a".
  EXPECT_FALSE(ProcessInfo::setEnvironmentValue("", "1"));
  EXPECT_FALSE(ProcessInfo::setEnvironmentValue("A=B", "1"));
  EXPECT_FALSE(ProcessInfo::setEnvironmentValue("A", std::string_view("a\0b", 3)));
  // A null store brings the default one back. The variable set at the start is still there,
  // because it was written to the process environment itself.
  ProcessInfo::installEnvironmentStore(nullptr);
  EXPECT_EQ(ProcessInfo::environmentValue("TOLVO_PI_TEST"), " v ");
}

TEST_F(Stores, HomeAndTemporaryFolders) {
  EXPECT_EQ(FileManager::homeDirectoryForCurrentUser(), dir_.path());
  // An empty HOME falls back to the password database, never to "".
  ASSERT_TRUE(ProcessInfo::setEnvironmentValue("HOME", ""));
  EXPECT_FALSE(FileManager::homeDirectoryForCurrentUser().empty());
  EXPECT_TRUE(FileManager::homeDirectoryForCurrentUser().is_absolute());

  ASSERT_TRUE(ProcessInfo::setEnvironmentValue("TMPDIR", "/var/tmp/x"));
  EXPECT_EQ(FileManager::temporaryDirectory(), "/var/tmp/x");
  // An empty optional unsets the variable, and with no TMPDIR the answer is "/tmp".
  ASSERT_TRUE(ProcessInfo::setEnvironmentValue("TMPDIR", std::nullopt));
  EXPECT_EQ(FileManager::temporaryDirectory(), "/tmp");
}

TEST_F(Stores, FileOperationsReportCocoaErrors) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  // The second argument asks for missing parents to be made. With it, a folder that already exists
  // counts as success; without it, the missing "x" makes the creation of "x/y" fail.
  EXPECT_TRUE(FileManager::createDirectory(deep, true));
  EXPECT_TRUE(FileManager::createDirectory(deep, true));  // already there
  auto no_parent = FileManager::createDirectory(dir_ / "x" / "y", false);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().code(), NSFileNoSuchFileError);

  ASSERT_TRUE(FileManager::createFile(deep / "f"));
  EXPECT_TRUE(FileManager::fileExists(deep / "f"));
  auto under_file = FileManager::createDirectory(deep / "f" / "g", true);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().domain(), NSCocoaErrorDomain);
  // Success for an existing path holds for folders only: a regular file of that name is an error,
  // even when parents may be made.
  auto on_file = FileManager::createDirectory(deep / "f", true, 0700);
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().code(), NSFileWriteFileExistsError);

  // Permissions reach every folder the call makes, and no folder it finds.
  EXPECT_TRUE(FileManager::createDirectory(deep / "p" / "q" / "", true, 0700));
  // One call made both folders. The empty last component only adds a trailing slash to the path
  // and must not keep "q" from getting its mode. The mask limits the comparison to the nine read,
  // write and execute bits.
  for (const fs::path& made : {deep / "p", deep / "p" / "q"}) {
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
  }
  // Taken from the disk instead of written as a number, since the mode of a folder made without an
  // explicit one commonly depends on the umask.
  const auto before = fs::status(deep).permissions();
  EXPECT_TRUE(FileManager::createDirectory(deep, true, 0700));
  EXPECT_EQ(fs::status(deep).permissions(), before);

  // An empty file reads as an empty text, which keeps it apart from a missing file, where the
  // result is an error.
  EXPECT_EQ(FileManager::contents(deep / "f").value(), "");
  auto missing = FileManager::contents(dir_ / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), NSFileReadNoSuchFileError);
  // The text names the last path component, not the whole path, and uses typographic quotes and
  // apostrophe, so an ASCII spelling would not match.
  EXPECT_EQ(missing.error().localizedDescription(),
            "The file “missing.json” couldn’t be opened because there is no such file.");

  ASSERT_TRUE(dir_.write("sized.bin", std::string(1234, 'x')));
  auto file = FileManager::resourceValues(dir_ / "sized.bin").value();
  EXPECT_TRUE(file.isRegularFile);
  EXPECT_FALSE(file.isDirectory);
  EXPECT_EQ(file.fileSize, 1234u);
  auto folder = FileManager::resourceValues(deep).value();
  EXPECT_TRUE(folder.isDirectory);
  // The size is optional and stays unset for a folder, instead of being zero.
  EXPECT_FALSE(folder.fileSize);
  EXPECT_FALSE(FileManager::resourceValues(dir_ / "missing"));

  // Removal is recursive: "a" still holds b/c with the file "f" and the folders p/q. A second
  // removal finds nothing and reports a failure.
  EXPECT_TRUE(FileManager::removeItem(dir_ / "a"));
  EXPECT_FALSE(FileManager::fileExists(deep));
  EXPECT_FALSE(FileManager::removeItem(dir_ / "a"));
}

TEST_F(Stores, AppGroupContainersAreKnownOnlyWhenInstalled) {
  // Needs a process in which no containers have been installed yet, because an installation is not
  // tied to the test that made it.
  EXPECT_FALSE(FileManager::containerURLForSecurityApplicationGroupIdentifier("group.a"));

  // This kind takes identifiers alone and derives the path from the home folder, so "group.a"
  // becomes Library/Group Containers/group.a under dir_.
  installAppGroupContainers(std::make_shared<EntitledAppGroupContainers>(std::vector<std::string>{"group.a"}));
  const auto a = FileManager::containerURLForSecurityApplicationGroupIdentifier("group.a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, dir_ / "Library" / "Group Containers" / "group.a");
  EXPECT_TRUE(fs::is_directory(*a));  // made on request, as the system does
  EXPECT_FALSE(FileManager::containerURLForSecurityApplicationGroupIdentifier("group.b"));

  // This kind takes the paths themselves. Installing it replaces the earlier set and hands that
  // set back, which is why previous is not null.
  auto previous = installAppGroupContainers(std::make_shared<FixedAppGroupContainers>(
      std::map<std::string, fs::path, std::less<>>{{"group.b", dir_ / "elsewhere"}}));
  EXPECT_TRUE(previous);
  EXPECT_EQ(FileManager::containerURLForSecurityApplicationGroupIdentifier("group.b"), dir_ / "elsewhere");
  // A fixed path is answered as given, without making the folder.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(Stores, PreferencesComeFromTheDomainsPropertyList) {
  ASSERT_TRUE(dir_.write("Library/Preferences/com.example.app.plist",
                         plist("<key>text</key><string>  hello\n</string>"
                               "<key>flag</key><true/><key>count</key><integer>-3</integer>"
                               "<key>when</key><date>2024-01-01T00:00:00Z</date>")));
  // Each comparison covers the type as well as the value: the text keeps its spaces and line
  // break, and the integer comes back as a signed 64-bit number.
  EXPECT_EQ(CFPreferencesCopyAppValue("text", "com.example.app"), PropertyListValue(std::string("  hello\n")));
  EXPECT_EQ(CFPreferencesCopyAppValue("flag", "com.example.app"), PropertyListValue(true));
  EXPECT_EQ(CFPreferencesCopyAppValue("count", "com.example.app"), PropertyListValue(std::int64_t{-3}));
  // A date is not decoded; what remains of it is the name of its element.
  EXPECT_EQ(CFPreferencesCopyAppValue("when", "com.example.app"), PropertyListValue(PropertyListOther{"date"}));
  EXPECT_FALSE(CFPreferencesCopyAppValue("absent", "com.example.app"));
  EXPECT_FALSE(CFPreferencesCopyAppValue("text", "com.example.other"));
  // Joined to Library/Preferences, this name would lead back to the very file written above, so
  // the empty result shows that the name itself is turned down.
  EXPECT_FALSE(CFPreferencesCopyAppValue("text", "../Preferences/com.example.app"));

  auto defaults = UserDefaults::suite("com.example.app");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->string("text"), "  hello\n");
  EXPECT_FALSE(defaults->string("flag"));  // not a text
  EXPECT_FALSE(UserDefaults::suite("NSGlobalDomain"));
  EXPECT_FALSE(UserDefaults::suite(""));

  // A store that is not a dictionary, or not a property list, holds nothing.
  ASSERT_TRUE(dir_.write("Library/Preferences/bad.plist", "garbage"));
  EXPECT_FALSE(CFPreferencesCopyAppValue("text", "bad"));
}

TEST_F(Stores, GroupPreferencesLiveInTheGroupsContainer) {
  installAppGroupContainers(std::make_shared<FixedAppGroupContainers>(
      std::map<std::string, fs::path, std::less<>>{{"group.x", dir_ / "container"}}));
  // The same domain and key exist in both places with different texts, so the value read tells
  // which file was used.
  ASSERT_TRUE(dir_.write("container/Library/Preferences/group.x.plist", plist("<key>k</key><string>in group</string>")));
  ASSERT_TRUE(dir_.write("Library/Preferences/group.x.plist", plist("<key>k</key><string>in home</string>")));
  EXPECT_EQ(preferencesFile("group.x"), dir_ / "container" / "Library" / "Preferences" / "group.x.plist");
  EXPECT_EQ(UserDefaults::suite("group.x")->string("k"), "in group");
  EXPECT_EQ(CFPreferencesCopyAppValue("k", "group.x"), PropertyListValue(std::string("in group")));
}

TEST_F(Stores, BundlesReadTheirInformation) {
  // The two layouts are covered in turn: Info.plist inside "Contents" here, and directly in the
  // bundle's folder for "flat" below.
  ASSERT_TRUE(dir_.write("Tolvo.appex/Contents/Info.plist",
                         plist("<key>CFBundleDisplayName</key><string>Tolvo Files</string>")));
  const Bundle appex = Bundle::atPath(dir_ / "Tolvo.appex");
  EXPECT_EQ(appex.bundlePath(), dir_ / "Tolvo.appex");
  EXPECT_EQ(appex.objectForInfoDictionaryKey("CFBundleDisplayName"), PropertyListValue(std::string("Tolvo Files")));
  EXPECT_FALSE(appex.objectForInfoDictionaryKey("CFBundleName"));

  ASSERT_TRUE(dir_.write("flat/Info.plist", plist("<key>CFBundleName</key><string>Flat</string>")));
  EXPECT_EQ(Bundle::atPath(dir_ / "flat").objectForInfoDictionaryKey("CFBundleName"),
            PropertyListValue(std::string("Flat")));
  // Opening a path that does not exist still yields a Bundle; its lookups simply find nothing.
  EXPECT_FALSE(Bundle::atPath(dir_ / "none").objectForInfoDictionaryKey("CFBundleName"));

  // A program outside any "Contents/MacOS" is bundled by its own folder.
  EXPECT_EQ(Bundle::main().bundlePath(), fs::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace tolvo::platform::fileprovider
