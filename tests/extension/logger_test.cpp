// The extension's logger: one unified-log entry and one line in the plug-in's
// shared log file per call, the file located afresh for every line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "extension/app_group_paths.h"
#include "extension/extension_logger.h"
#include "platform/fileprovider/date.h"
#include "platform/fileprovider/file_manager.h"
#include "tests/extension/extension_test_support.h"

namespace tolvo::extension::test {
namespace {

class Logger : public ExtensionWorld {};

TEST_F(Logger, LineFormatWithAFixedClock) {
  // 1741064767.890 seconds after 1970 is 2025-03-04 05:06:07.890 in UTC, so the whole line, time
  // included, can be compared literally.
  fp::installDateSource([] { return fp::Date(std::chrono::duration<double>(1741064767.890)); });
  TolvoExtensionLogger::log("extension invalidate", "lifecycle");
  // In the file a line feed inside the message is written as a backslash and an "n", which keeps
  // one call on one line. A carriage return is passed through unchanged.
  TolvoExtensionLogger::log("a\nb\rc\n", "fetch");
  EXPECT_EQ(plugin_log_text(),
            "2025-03-04T05:06:07.890Z [fileprovider][extension:lifecycle] extension invalidate\n"
            "2025-03-04T05:06:07.890Z [fileprovider][extension:fetch] a\\nb\rc\\n\n");

  // The unified log shows the message unchanged, under "runtime".
  const auto entries = log_->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].subsystem, "com.drovane.tolvo.fileprovider.extension");
  EXPECT_EQ(entries[1].category, "runtime");
  EXPECT_EQ(entries[1].type, fp::OSLogType::standard);
  // Here the category is a prefix of the message, since the entry's own category is the same
  // "runtime" for both calls.
  EXPECT_EQ(entries[1].message, "fetch: a\nb\rc\n");
}

TEST_F(Logger, LocationFollowsTheVariableLineByLine) {
  const fs::path fallback = home_ / "Library" / "Logs" / "fm_tolvo_plugin.log";
  struct Case {
    std::optional<std::string> value;
    fs::path expected;
  };
  // Blanks around the value are trimmed first, so a value of blanks only counts as unset. A
  // relative path is resolved against the current directory.
  const Case cases[] = {
      {std::nullopt, fallback},
      {"", fallback},
      {" \t\n ", fallback},
      {"  " + (home_ / "spaced.log").string() + " \n", home_ / "spaced.log"},
      {(home_ / "deep" / "er" / "x.log").string(), home_ / "deep" / "er" / "x.log"},
      {"relative.log", fs::current_path() / "relative.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    set_env("TOLVO_PLUGIN_LOG_PATH", c.value);
    EXPECT_EQ(AppGroupPaths::pluginLogURL(), c.expected);
  }

  // Each line goes where the variable points when the line is written;
  // missing folders and files are created.
  set_env("TOLVO_PLUGIN_LOG_PATH", std::nullopt);
  TolvoExtensionLogger::log("one", "item");
  // The empty block returns once the queue has worked off what was put in before it. Without this
  // wait the variable could change while "one" is still to be written, and the line could land in
  // the other file.
  TolvoExtensionLogger::queue().sync([] {});
  set_env("TOLVO_PLUGIN_LOG_PATH", (home_ / "deep" / "er" / "x.log").string());
  TolvoExtensionLogger::log("two", "item");
  TolvoExtensionLogger::queue().sync([] {});
  EXPECT_NE(read_file(fallback).find("[fileprovider][extension:item] one\n"), std::string::npos);
  EXPECT_EQ(read_file(fallback).find("two"), std::string::npos);
  EXPECT_NE(read_file(home_ / "deep" / "er" / "x.log").find("] two\n"), std::string::npos);
}

TEST_F(Logger, AnUnwritableFileLosesOnlyTheLine) {
  // A regular file stands where the log's parent folder would be, so neither the folder nor the
  // log can be created.
  write("blocker", "a file where a folder should be");
  set_env("TOLVO_PLUGIN_LOG_PATH", (home_ / "blocker" / "plugin.log").string());
  TolvoExtensionLogger::log("lost line", "mutate");
  TolvoExtensionLogger::queue().sync([] {});
  // The unified log does not depend on the file: the entry is there although the line was lost.
  EXPECT_TRUE(log_->contains("runtime", "mutate: lost line"));
  EXPECT_EQ(read_file(home_ / "blocker"), "a file where a folder should be");
}

TEST_F(Logger, OnlyARegularFileAtTheLogPathGetsLines) {
  // A link planted at the path: the file it names is not written, nor is a
  // missing one it names created.
  write("other.txt", "someone else's file\n");
  fs::create_symlink(home_ / "other.txt", home_ / "linked.log");
  fs::create_symlink(home_ / "nowhere.txt", home_ / "dangling.log");
  // A FIFO without a reader: the append neither waits for one nor writes.
  ASSERT_EQ(::mkfifo((home_ / "fifo.log").c_str(), 0600), 0);
  for (const char* name : {"linked.log", "dangling.log", "fifo.log"}) {
    SCOPED_TRACE(name);
    set_env("TOLVO_PLUGIN_LOG_PATH", (home_ / name).string());
    TolvoExtensionLogger::log(std::string("lost line for ") + name, "item");
    // An append that waited for a reader of the FIFO would hold up the queue, and the test would
    // hang here.
    TolvoExtensionLogger::queue().sync([] {});
    EXPECT_TRUE(log_->contains("runtime", std::string("item: lost line for ") + name));
  }
  EXPECT_EQ(read_file(home_ / "other.txt"), "someone else's file\n");
  EXPECT_FALSE(fs::exists(home_ / "nowhere.txt"));
  // The link itself must survive too: replacing it with a new regular file would leave other.txt
  // untouched but fail here. The FIFO is checked with symlink_status for the same reason.
  EXPECT_TRUE(fs::is_symlink(home_ / "linked.log"));
  EXPECT_EQ(fs::symlink_status(home_ / "fifo.log").type(), fs::file_type::fifo);

  // A regular file there gets its line again.
  set_env("TOLVO_PLUGIN_LOG_PATH", plugin_log().string());
  TolvoExtensionLogger::log("kept line", "item");
  EXPECT_NE(plugin_log_text().find("[fileprovider][extension:item] kept line\n"), std::string::npos);
}

TEST_F(Logger, ThousandConcurrentLinesStayWholeBesideThePlugInsOwn) {
  // The plug-in appends to the same file from its own descriptor meanwhile.
  ASSERT_TRUE(fp::FileManager::createDirectory(plugin_log().parent_path(), true));
  std::atomic<bool> stop{false};
  std::atomic<int> plugin_lines{0};
  std::thread plugin([&] {
    const int fd = ::open(plugin_log().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Runs until it is told to stop and has also written at least 50 lines, so there are plug-in
    // lines even if the loggers finish first.
    while (!stop.load() || plugin_lines < 50) {
      const std::string line = "plugin line " + std::to_string(plugin_lines++) + "\n";
      // Each line goes out in one write on a descriptor opened with O_APPEND, so its position at
      // the end of the file is chosen together with the write.
      ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    ::close(fd);
  });

  constexpr int kThreads = 8, kPerThread = 125;
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop variable changes while the threads
    // run.
    loggers.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The hundred trailing letters make a torn or mixed line fail the full match below.
        TolvoExtensionLogger::log("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                      std::string(100, 'x'),
                                  "bridge");
      }
    });
  }
  for (auto& l : loggers) l.join();
  const std::string text = plugin_log_text();
  // Set only after the text has been read, so the plug-in thread may go on appending for as long
  // as the loggers run.
  stop = true;
  plugin.join();

  // A single digit is enough for the thread number, as there are eight threads, 0 to 7.
  const std::regex ours(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[fileprovider\]\[extension:bridge\] thread (\d) line (\d+) x{100})");
  std::vector<int> next(kThreads, 0);
  int count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("plugin line ")) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, ours)) << line;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[static_cast<std::size_t>(t)]++);  // one thread's lines keep their order
    ++count;
  }
  // 8 threads with 125 lines each make 1000, in the file and in the unified log alike; the
  // plug-in's lines are skipped above and never reach the latter.
  EXPECT_EQ(count, kThreads * kPerThread);
  EXPECT_EQ(log_->entries().size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace tolvo::extension::test
