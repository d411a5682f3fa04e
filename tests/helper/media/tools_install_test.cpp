// --install-ffmpeg-tools: Homebrew mode with a stand-in brew on PATH, download
// mode with real curl against a loopback HTTPS server with a throwaway CA.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "helper/src/jobs/install_timeouts.h"
#include "helper/src/media/media_jobs.h"
#include "helper/src/media/tools_install.h"
#include "tests/support/media/media_test_support.h"

namespace tolvo::helper::media {
namespace {

using records::InstallFfmpegToolsArgs;
using records::InstallToolUrls;

using namespace std::chrono_literals;
using common::Json;
using test::media::child_pids;
using test::media::mode_of;
using test::media::payload_bytes;
using test::media::read_json;
using test::media::read_text;
using test::media::ScopedEnv;
using test::media::sha256sum;
using test::media::TempDir;
using test::media::wait_until;
using test::media::write_text;
namespace fs = std::filesystem;

using Steps = std::vector<std::pair<std::string, double>>;

// The digests come last and default to absent, so a case passes just the ones it tests. Order
// counts: a digest for ffprobe alone needs an explicit nullopt in the ffmpeg place before it.
InstallToolUrls tool_urls(std::string ffmpeg, std::string ffprobe, std::string ffplay,
                          std::optional<std::string> ffmpeg_sha256 = std::nullopt,
                          std::optional<std::string> ffprobe_sha256 = std::nullopt,
                          std::optional<std::string> ffplay_sha256 = std::nullopt) {
  return InstallToolUrls{std::move(ffmpeg), std::move(ffprobe), std::move(ffplay),
                         std::move(ffmpeg_sha256), std::move(ffprobe_sha256), std::move(ffplay_sha256)};
}

// Runs the install in a closed-off environment: HOME, TMPDIR and the front of PATH point at
// temporary folders, so the managed folder, the downloads and `brew` belong to the test. A test
// calls install(), which runs the job on the calling thread and returns the result document read
// back from disk. Tests that cancel go through install_then_join_canceller() instead, because
// cancel_when() starts a thread that has to be joined before the next run and before the fixture
// goes away.
class ToolsInstall : public testing::Test {
 protected:
  void SetUp() override {
    test::media::detach_stdin();
    fs::create_directories(bin_.path());
    fs::copy_file(test::media::support_dir() / "fake_brew", bin_.path() / "brew");
    // The copy must be executable whatever mode the source file has in the checkout.
    fs::permissions(bin_.path() / "brew", fs::perms::owner_all);
    app_.on_event = [this](const std::string& event, const Json& payload) {
      // Steps are recorded for app_ alone. A run started without an app argument leaves steps_ as
      // it was.
      if (event == "upload:progress") steps_.emplace_back(payload["step"], payload["percent"].get<double>());
      // Looked up at each event, so a test may set on_event_ after SetUp has run.
      if (on_event_) on_event_(event, payload);
    };
  }

  // Built from home_, not from the HOME variable, so it keeps naming the same folder when a test
  // points HOME elsewhere.
  fs::path managed() const { return home_.path() / "Library/Application Support/fm_tolvo_plugin/tools/bin"; }
  std::string result_path() const { return (dir_ / "result/tools.json").string(); }

  // The document comes from the result file, not from a return value, so each comparison also
  // proves that the job wrote the file.
  Json install(std::string mode, std::optional<InstallToolUrls> urls = std::nullopt,
               platform::shell::AppHandle* app = nullptr) {
    platform::shell::RecordingApp unwatched;  // for the runs whose events the test does not follow
    jobs::JobContext context(app != nullptr ? *app : unwatched, token_, *dialogs_);
    // The two empty fields are those in which HomebrewModeCopiesTheToolsFromBrewsPrefix passes its
    // argument file. With both absent, the job has no such file to delete.
    run_install_ffmpeg_tools_mode(
        InstallFfmpegToolsArgs{std::move(mode), std::move(urls), std::nullopt, result_path(), std::nullopt}, context);
    return read_json(result_path());
  }

  // From a thread of its own: cancels the job once `ready` holds, or when the
  // job is still running after the guard; a job that then still does not end
  // has its new children killed, so a broken cancellation fails the test
  // instead of holding it. The job runs through install_then_join_canceller.
  void cancel_when(std::function<bool()> ready) {
    // `spared` is evaluated on the calling thread when cancel_when() is called, so children that
    // exist by then are not counted as the job's. Assigning to a std::thread that is still
    // joinable ends the process, so there can be one call per run.
    canceller_ = std::thread([this, ready = std::move(ready), spared = child_pids(), token = token_]() mutable {
      // Declared before both waits so that it lasts until the thread's function ends.
      test::media::ChildReaper reaper(spared);
      (void)wait_until([&] { return finished_.load() || ready(); });
      // Skipped when the install finished by itself. A cancel that comes just too late does no
      // harm to later runs, since token_ is replaced after the join.
      if (!finished_) token.cancel();
      EXPECT_TRUE(wait_until([this] { return finished_.load(); })) << "the install did not end";
    });
  }

  // Runs the job, then ends the canceller. The order of the steps after install() matters, and it
  // also works when no canceller was started.
  Json install_then_join_canceller(std::string mode, std::optional<InstallToolUrls> urls = std::nullopt,
                                   platform::shell::AppHandle* app = nullptr) {
    Json doc = install(std::move(mode), std::move(urls), app);
    // Set before the join: the canceller waits for this flag, and joining first would hold the
    // test until the guard runs out.
    finished_ = true;
    if (canceller_.joinable()) canceller_.join();
    // Cleared only after the join, otherwise the canceller could miss the true value and report an
    // install that did not end.
    finished_ = false;
    token_ = common::CancelToken();  // the next run starts uncancelled
    return doc;
  }

  // The complete document of a failed install. Comparing it as a whole also catches extra fields,
  // such as a leftover "details". `mode` is the trimmed, lower-case form: a run with " FTP" is
  // expected to report "ftp".
  Json failure(const std::string& mode, const std::string& message, const char* status = "error") const {
    return Json{{"message", message}, {"mode", mode}, {"ok", false}, {"result_path", result_path()}, {"status", status}};
  }

  static bool host_has_homebrew_paths() {
    for (const char* p : {"/opt/homebrew/bin", "/usr/local/bin/brew", "/usr/local/bin/ffmpeg", "/usr/local/bin/ffprobe",
                          "/usr/local/bin/ffplay"}) {
      if (fs::exists(p)) return true;
    }
    return false;
  }

  // A Homebrew prefix whose bin/ holds the named tools.
  fs::path brew_prefix(std::initializer_list<const char*> tools) {
    // The same folder on each call, so tools from an earlier call stay. A caller that wants fewer
    // tools must remove the folder first.
    const fs::path prefix = dir_ / "homebrew";
    fs::create_directories(prefix / "bin");
    // Each script prints its own name, so two tools installed under each other's names would show
    // in the contents. The mode is 0700, which differs from the 0755 expected after the install.
    for (const char* t : tools) write_text(prefix / "bin" / t, std::string("#!/bin/sh\necho ") + t + "\n", fs::perms::owner_all);
    return prefix;
  }

  TempDir dir_;
  TempDir home_;
  TempDir tmp_;
  TempDir bin_;
  // The variables take their values from the folders above, so the folders must be declared first:
  // members are built in declaration order and destroyed in reverse.
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv tmp_env_{"TMPDIR", tmp_.path().string()};
  // The test folder comes first, so its `brew` wins over one on the host, while curl and the shell
  // are still found in the rest. PATH must be set, since a std::string cannot be made from a null
  // pointer.
  ScopedEnv path_env_{"PATH", bin_.path().string() + ":" + std::string(std::getenv("PATH"))};
  ScopedEnv log_env_{"FAKE_BREW_LOG", (dir_ / "brew.log").string()};
  test::media::SnoopingApp app_;
  Steps steps_;
  std::function<void(const std::string&, const Json&)> on_event_;
  // Must be joined before the fixture is destroyed, because destroying a joinable std::thread ends
  // the process.
  std::thread canceller_;
  // Written by the test thread and read by the canceller, hence atomic.
  std::atomic<bool> finished_{false};
  common::CancelToken token_;
  std::unique_ptr<platform::dialogs::Dialogs> dialogs_ = platform::dialogs::make_scripted_dialogs("/dev/null");
};

TEST_F(ToolsInstall, HomebrewModeCopiesTheToolsFromBrewsPrefix) {
  if (host_has_homebrew_paths()) GTEST_SKIP() << "a real Homebrew location exists on this host";
  ScopedEnv prefix("FAKE_BREW_PREFIX", brew_prefix({"ffmpeg", "ffprobe", "ffplay"}).string());
  const fs::path args_file = dir_ / "args.json";
  write_text(args_file, "{}");
  jobs::JobContext context(app_, token_, *dialogs_);
  run_install_ffmpeg_tools_mode(
      InstallFfmpegToolsArgs{"  Brew ", std::nullopt, args_file.string(), result_path(), args_file.string()}, context);
  EXPECT_FALSE(fs::exists(args_file));

  const std::string m = managed().string();
  // Compared as text rather than as parsed JSON, which also fixes the key order, the compact form
  // and the absence of a trailing newline.
  EXPECT_EQ(read_text(result_path()),
            R"({"details":{"install_dir":")" + m + R"(","source":"brew","tools":{"FFmpeg":")" + m +
                R"(/FFmpeg","FFplay":")" + m + R"(/FFplay","FFprobe":")" + m +
                R"(/FFprobe"}},"message":"FFmpeg tools installed","mode":"brew","ok":true,"result_path":")" +
                result_path() + R"(","status":"done"})");
  for (const char* t : {"FFmpeg", "FFprobe", "FFplay"}) {
    SCOPED_TRACE(t);
    // The sources in the prefix have mode 0700, so 0755 shows that the install sets the mode
    // itself instead of copying it.
    EXPECT_EQ(mode_of(managed() / t), 0755u);
  }
  EXPECT_EQ(read_text(managed() / "FFprobe"), "#!/bin/sh\necho ffprobe\n");
  // Exactly two brew calls, in this order: the install, then the query for the prefix.
  EXPECT_EQ(read_text(dir_ / "brew.log"), "install ffmpeg\n--prefix\n");
  EXPECT_EQ(steps_, (Steps{{"Preparing install", 3},
                           {"Installing ffmpeg via Homebrew", 12},
                           {"Resolving installed binaries", 56},
                           {"Installing FFmpeg", 70},
                           {"Installing FFprobe", 82},
                           {"Installing FFplay", 94},
                           {"Installation complete", 100}}));
  EXPECT_EQ(app_.events().back().event, "upload:done");
  EXPECT_EQ(app_.events().back().payload, read_json(result_path()));
  // A successful job asks for pauses of 1000 ms and 600 ms; failed and cancelled ones have 3000 ms
  // as the second.
  EXPECT_EQ(app_.sleeps(), (std::vector<std::chrono::milliseconds>{1000ms, 600ms}));
  EXPECT_EQ(app_.exit_code(), 0);
}

TEST_F(ToolsInstall, HomebrewModeFailures) {
  if (host_has_homebrew_paths()) GTEST_SKIP() << "a real Homebrew location exists on this host";
  struct Case {
    const char* name;
    const char* install;
    const char* prefix_exit;
    std::initializer_list<const char*> tools;
    std::string message;
    std::vector<std::string> installed;
  };
  // In the last case FFmpeg and FFprobe are expected in the managed folder although the job fails:
  // a tool that is not found does not undo the copies made before it.
  const Case cases[] = {
      {"install fails", "fail", "0", {"ffmpeg", "ffprobe", "ffplay"}, "brew install ffmpeg failed", {}},
      {"prefix query fails, fallback folders empty", "ok", "1", {"ffmpeg", "ffprobe", "ffplay"},
       "Homebrew installed ffmpeg, but ffmpeg was not found", {}},
      {"ffplay missing", "ok", "0", {"ffmpeg", "ffprobe"}, "Homebrew installed ffmpeg, but ffplay was not found",
       {"FFmpeg", "FFprobe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the ffplay script of the earlier cases would still be in the prefix and the
    // last case would find it.
    fs::remove_all(dir_ / "homebrew");
    fs::remove_all(managed());
    ScopedEnv install_env("FAKE_BREW_INSTALL", c.install);
    ScopedEnv prefix_exit("FAKE_BREW_PREFIX_EXIT", c.prefix_exit);
    // The tools are put there even when the prefix query is made to fail, so the second case shows
    // that the job does not use the output of a failed query.
    ScopedEnv prefix("FAKE_BREW_PREFIX", brew_prefix(c.tools).string());
    // An empty mode means Homebrew, as the "brew" in the expected document shows.
    EXPECT_EQ(install(""), failure("brew", c.message));
    for (const char* t : {"FFmpeg", "FFprobe", "FFplay"}) {
      const bool expected = std::find(c.installed.begin(), c.installed.end(), t) != c.installed.end();
      EXPECT_EQ(fs::exists(managed() / t), expected) << t;
    }
  }
}

TEST_F(ToolsInstall, CancellingKillsARunningBrew) {
  ScopedEnv slow("FAKE_BREW_INSTALL", "slow");
  ScopedEnv pidfile("FAKE_BREW_PIDFILE", (dir_ / "brew.pid").string());
  on_event_ = [&](const std::string&, const Json& payload) {
    // value() supplies a default because on_event_ also sees the final event, whose document has
    // no "step".
    if (payload.value("step", "") == "Installing ffmpeg via Homebrew") {
      // The canceller starts when the step is announced but waits for the pid file, so the cancel
      // meets a brew that is already running rather than one about to start.
      cancel_when([this] { return fs::exists(dir_ / "brew.pid"); });
    }
  };
  const Json doc = install_then_join_canceller("brew", std::nullopt, &app_);
  EXPECT_EQ(doc, failure("brew", "cancelled", "cancelled"));
  const pid_t pid = std::stoi(read_text(dir_ / "brew.pid"));
  // Signal 0 only asks whether the process exists. A killed child that nobody has waited for would
  // still answer 0, so -1 proves more than that it died.
  EXPECT_EQ(kill(pid, 0), -1) << "the killed brew was reaped";
  EXPECT_EQ(app_.sleeps(), (std::vector<std::chrono::milliseconds>{1000ms, 3000ms}));
}

TEST_F(ToolsInstall, ModeAndAddressChecksComeBeforeAnyWork) {
  // Nothing has to listen there: each run in this test ends before a download starts.
  const std::string ok = "https://127.0.0.1:9/x";
  struct Case {
    const char* name;
    std::string mode;
    std::optional<InstallToolUrls> urls;
    Json expected;
  };
  const Case cases[] = {
      {"unknown mode", " FTP", tool_urls(ok, ok, ok), failure("ftp", R"(mode must be "brew" or "urls")")},
      {"no addresses", " URLS ", std::nullopt,
       failure("urls", R"(urls mode requires {"ffmpeg":"...","ffprobe":"...","ffplay":"..."})")},
      {"an empty address wins over a bad scheme", "urls", tool_urls("http://x/y", "  ", ok),
       failure("urls", "urls mode requires ffmpeg, ffprobe, and ffplay URLs")},
      {"plain http", "urls", tool_urls(ok, "http://127.0.0.1/ffprobe", ok),
       failure("urls", "urls mode requires https:// URLs for ffmpeg, ffprobe, and ffplay")},
      {"scheme in capitals", "urls", tool_urls("HTTPS://127.0.0.1/ffmpeg", ok, ok),
       failure("urls", "urls mode requires https:// URLs for ffmpeg, ffprobe, and ffplay")},
      {"malformed digest", "urls", tool_urls(ok, ok, ok, std::nullopt, "abc123", std::nullopt),
       failure("urls", "ffprobe_sha256 must be 64 hexadecimal characters")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share app_, so steps from the one before would pile up.
    steps_.clear();
    EXPECT_EQ(install(c.mode, c.urls, &app_), c.expected);
    // The first step is announced before the arguments are checked; no later step may follow.
    EXPECT_EQ(steps_, (Steps{{"Preparing install", 3}}));
  }
  EXPECT_FALSE(fs::exists(managed()));
  // The checks passed, but the managed folder cannot be made.
  ScopedEnv home("HOME", (dir_ / "brew.log").string());
  // HOME now names a regular file, so making folders beneath it fails with "Not a directory". The
  // log file's name is free for this because urls mode does not call brew.
  write_text(dir_ / "brew.log", "a file where a folder would go");
  EXPECT_EQ(install("urls", tool_urls(ok, ok, ok)),
            failure("urls", "create managed tools dir failed: Not a directory"));
}

// Adds a loopback HTTPS server and three files to serve. Their letters and sizes differ, so a
// truncated or swapped download cannot pass a comparison.
class DownloadInstall : public ToolsInstall {
 protected:
  void SetUp() override {
    ToolsInstall::SetUp();
    fs::create_directories(served_);
    write_text(served_ / "ffmpeg.bin", payload_bytes('A', 300000));
    write_text(served_ / "ffprobe.bin", payload_bytes('B', 120001));
    write_text(served_ / "ffplay.bin", payload_bytes('C', 4097));
    // Started after the folder is filled. The CA variable comes last because the CA file's path is
    // asked of the running server.
    server_.emplace(served_);
    ca_env_.emplace("CURL_CA_BUNDLE", server_->ca_file().string());
  }
  std::string url(const char* route, const char* name) const { return server_->url(route, name); }
  std::string digest(const char* name) const { return sha256sum(served_ / name); }

  fs::path served_ = dir_ / "served";
  std::optional<test::media::HttpsServer> server_;
  // Optional so that a test can drop the variable early with reset() and leave curl without the
  // test CA.
  std::optional<ScopedEnv> ca_env_;
};

TEST_F(DownloadInstall, DownloadsVerifiesAndInstallsOverHttps) {
  std::string upper = digest("ffmpeg.bin");
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // capitals show that the digest is compared without regard to case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // One tool per server route, with blanks around an address and a digest that must be trimmed.
  // FFprobe has no digest, so its download is accepted without a comparison.
  InstallToolUrls urls{"  " + url("files", "ffmpeg.bin") + " ", url("chunked", "ffprobe.bin"),
                       url("redirect-https", "ffplay.bin"), " " + upper + " ", std::nullopt, digest("ffplay.bin")};
  const Json doc = install(" URLS", urls, &app_);
  EXPECT_EQ(doc["ok"], true) << doc;
  EXPECT_EQ(doc["mode"], "urls");
  EXPECT_EQ(doc["details"], (Json{{"install_dir", managed().string()},
                                  {"source", "urls"},
                                  {"tools",
                                   {{"FFmpeg", (managed() / "FFmpeg").string()},
                                    {"FFplay", (managed() / "FFplay").string()},
                                    {"FFprobe", (managed() / "FFprobe").string()}}}}));
  const std::pair<const char*, const char*> pairs[] = {
      {"FFmpeg", "ffmpeg.bin"}, {"FFprobe", "ffprobe.bin"}, {"FFplay", "ffplay.bin"}};
  for (const auto& [installed, served] : pairs) {
    SCOPED_TRACE(installed);
    EXPECT_EQ(read_text(managed() / installed), read_text(served_ / served));
    EXPECT_EQ(mode_of(managed() / installed), 0755u);
  }
  EXPECT_EQ(steps_, (Steps{{"Preparing install", 3},
                           {"Downloading FFmpeg", 24},
                           {"Downloading FFprobe", 52},
                           {"Downloading FFplay", 80},
                           {"Installation complete", 100}}));
  // The downloads went to one private folder in the temporary folder.
  std::vector<fs::path> download_dirs;
  // Looks for the job's download folder by its name prefix and ignores anything else in the
  // temporary folder.
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    if (e.path().filename().string().starts_with("tolvo_install_ffmpeg_tools_")) download_dirs.push_back(e.path());
  }
  // An ASSERT, because the next line reads the first element.
  ASSERT_EQ(download_dirs.size(), 1u);
  EXPECT_EQ(mode_of(download_dirs[0]), 0700u);
}

TEST_F(DownloadInstall, DownloadFailuresLeaveEarlierToolsAndNeverABrokenOne) {
  write_text(served_ / "big.bin", payload_bytes('D', 50000));
  struct Case {
    const char* name;
    InstallToolUrls urls;
    const char* prefix;   // the message begins with it
    const char* mention;  // and mentions this
    std::vector<std::string> installed;
  };
  // Well formed, with 64 hexadecimal characters, so it passes the check of the arguments and fails
  // only when the downloaded file is verified.
  const std::string zeros(64, '0');
  // curl's exit code tells the failures apart: 22 is an HTTP error status and 1 a protocol that is
  // not allowed. Tools are handled in the order FFmpeg, FFprobe, FFplay, so a failure at FFprobe
  // leaves the new FFmpeg in place and FFplay is not reached.
  const Case cases[] = {
      {"404", tool_urls(url("files", "nothing.bin"), url("files", "ffprobe.bin"), url("files", "ffplay.bin")),
       "download FFmpeg failed: curl: (22)", "404", {}},
      {"redirect to plain http refused",
       tool_urls(url("files", "ffmpeg.bin"), url("redirect-http", "ffprobe.bin"), url("files", "ffplay.bin")),
       "download FFprobe failed: curl: (1)", "\"http\"", {"FFmpeg"}},
      {"digest mismatch",
       tool_urls(url("files", "ffmpeg.bin"), url("files", "big.bin"), url("files", "ffplay.bin"), std::nullopt, zeros),
       "verify FFprobe failed: SHA-256 mismatch (expected ", "got ", {"FFmpeg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(managed());
    fs::create_directories(managed());
    // Stands for an older install. It must survive each case, including the one in which FFprobe
    // itself fails.
    write_text(managed() / "FFprobe", "previously installed");
    const Json doc = install("urls", c.urls);
    EXPECT_EQ(doc["status"], "error");
    const std::string message = doc["message"];
    EXPECT_TRUE(message.starts_with(c.prefix)) << message;
    EXPECT_NE(message.find(c.mention), std::string::npos) << message;
    EXPECT_EQ(read_text(managed() / "FFprobe"), "previously installed");
    // FFprobe is left out because the marker file makes it exist in each case.
    for (const char* t : {"FFmpeg", "FFplay"}) {
      const bool expected = std::find(c.installed.begin(), c.installed.end(), t) != c.installed.end();
      EXPECT_EQ(fs::exists(managed() / t), expected) << t;
    }
  }
  {
    SCOPED_TRACE("digest mismatch names both digests");
    const Json doc = install(
        "urls", tool_urls(url("files", "big.bin"), url("files", "ffprobe.bin"), url("files", "ffplay.bin"), zeros));
    EXPECT_EQ(doc["message"], "verify FFmpeg failed: SHA-256 mismatch (expected " + zeros + ", got " +
                                  digest("big.bin") + ")");
  }
  {
    SCOPED_TRACE("a server the test CA did not sign");
    const test::media::HttpsServer other(served_);  // its CA is another throwaway one
    // curl now trusts only the other server's CA, while url() still points at server_, so the
    // certificate cannot be verified and curl exits with code 60.
    ScopedEnv other_ca("CURL_CA_BUNDLE", other.ca_file().string());
    const Json doc = install(
        "urls", tool_urls(url("files", "ffmpeg.bin"), url("files", "ffprobe.bin"), url("files", "ffplay.bin")));
    EXPECT_TRUE(doc["message"].get<std::string>().starts_with("download FFmpeg failed: curl: (60)")) << doc;
  }
}

// Every transcode runs what this job installs: curl takes no setting of the
// user's, and the address as it is written.
TEST_F(DownloadInstall, CurlTakesNoSettingOfTheUsersAndTheAddressAsWritten) {
  write_text(served_ / "tool1", "#!/bin/sh\necho one\n");
  write_text(served_ / "tool2", "#!/bin/sh\necho two\n");
  // curl normally expands braces in an address, which would request tool1 and tool2. Both exist,
  // so an expansion would succeed and be noticed only by the contents checked below.
  write_text(served_ / "tool{1,2}", "#!/bin/sh\necho the one named\n");
  const Json doc =
      install("urls", tool_urls(url("files", "tool{1,2}"), url("files", "ffprobe.bin"), url("files", "ffplay.bin")));
  EXPECT_EQ(doc["status"], "done") << doc;
  EXPECT_EQ(read_text(managed() / "FFmpeg"), "#!/bin/sh\necho the one named\n");

  // A .curlrc that turns certificate checks off, and no CA that knows the
  // test server: the server is not trusted, and nothing is installed.
  fs::remove_all(managed());
  write_text(home_.path() / ".curlrc", "insecure\n");
  // curl looks for its .curlrc in CURL_HOME first, so the file is found there if curl reads one at
  // all.
  ScopedEnv curl_home("CURL_HOME", home_.path().string());
  ca_env_.reset();
  const Json refused =
      install("urls", tool_urls(url("files", "ffmpeg.bin"), url("files", "ffprobe.bin"), url("files", "ffplay.bin")));
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with("download FFmpeg failed: curl: (60)")) << refused;
  EXPECT_FALSE(fs::exists(managed() / "FFmpeg"));
}

TEST_F(DownloadInstall, CancellingStopsARunningDownload) {
  write_text(served_ / "stalls.bin", payload_bytes('E', 100000));
  on_event_ = [&](const std::string&, const Json& payload) {
    // Later events must not reach cancel_when(): a second call would assign to a thread that has
    // not been joined.
    if (payload.value("step", "") != "Downloading FFmpeg") return;
    // Once curl runs (the server then stalls for as long as it lives).
    cancel_when([spared = child_pids()] { return child_pids().size() > spared.size(); });
  };
  const Json doc = install_then_join_canceller(
      "urls", tool_urls(url("slow", "stalls.bin"), url("files", "ffprobe.bin"), url("files", "ffplay.bin")), &app_);
  EXPECT_EQ(doc, failure("urls", "cancelled", "cancelled"));
  EXPECT_FALSE(fs::exists(managed() / "FFmpeg"));
}

// A server that stops sending in the middle of the body, or takes the request
// and never answers, ends the install after the stall time-out (1 s here) as
// a failed install whose message names the address and the time-outs; the
// tool before it stays installed and none is half installed.
TEST_F(DownloadInstall, AServerThatStopsSendingEndsTheInstall) {
  // Shortens only the stall limit. The message below still gives 30 s for connecting.
  ScopedEnv stall(jobs::kInstallStallTimeoutEnv, "1");
  for (const char* route : {"slow", "silent"}) {
    SCOPED_TRACE(route);
    fs::remove_all(managed());
    const std::string address = url(route, "ffprobe.bin");
    // Only when the download hangs: cancelled after the guard, so the test ends.
    cancel_when([] { return false; });
    const Json doc =
        install_then_join_canceller("urls", tool_urls(url("files", "ffmpeg.bin"), address, url("files", "ffplay.bin")));
    // "error" and not "cancelled": this separates curl's own time-out, exit code 28, from the
    // canceller's guard.
    EXPECT_EQ(doc["status"], "error") << doc;
    const std::string message = doc["message"];
    EXPECT_TRUE(message.starts_with("download FFprobe failed: no connection within 30 s or no data for 1 s from " +
                                    address + ": curl: (28) "))
        << message;
    EXPECT_TRUE(fs::exists(managed() / "FFmpeg"));
    EXPECT_FALSE(fs::exists(managed() / "FFprobe"));
  }
}

TEST(InstallCopyBinary, CopiesWithMode0755OrLeavesTheOldProgram) {
  TempDir dir;
  write_text(dir / "tool", "new program");
  // A link as the source must be followed: the destination below is a regular file with the
  // program's contents, not another link.
  fs::create_symlink(dir / "tool", dir / "link");
  fs::create_directory(dir / "bin");
  write_text(dir / "bin/FFmpeg", "old program");

  ASSERT_TRUE(install_copy_binary(dir / "link", dir / "bin/FFprobe"));
  EXPECT_EQ(read_text(dir / "bin/FFprobe"), "new program");
  EXPECT_EQ(mode_of(dir / "bin/FFprobe"), 0755u);
  EXPECT_FALSE(fs::is_symlink(dir / "bin/FFprobe"));

  struct Case {
    const char* name;
    fs::path source;
    fs::path destination;
    std::string message;
  };
  // The second case uses a folder as the source, which exists but cannot be read as a file. The
  // third has a good source and no folder to write into. The first two aim at the existing
  // bin/FFmpeg, whose old contents are checked after the loop.
  const Case cases[] = {
      {"missing source", dir / "absent", dir / "bin/FFmpeg", "source binary missing: " + (dir / "absent").string()},
      {"unreadable source", dir / "bin", dir / "bin/FFmpeg",
       "copy " + (dir / "bin").string() + " -> " + (dir / "bin/FFmpeg").string() + " failed: Is a directory"},
      {"no destination folder", dir / "tool", dir / "nowhere/FFmpeg",
       "copy " + (dir / "tool").string() + " -> " + (dir / "nowhere/FFmpeg").string() +
           " failed: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copied = install_copy_binary(c.source, c.destination);
    // error() may be read only when there is no success value, so the test stops here otherwise.
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message, c.message);
  }
  EXPECT_EQ(read_text(dir / "bin/FFmpeg"), "old program");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "bin")) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted first. The exact list also shows that
  // the failed copies left no temporary file behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"FFmpeg", "FFprobe"}));
}

}  // namespace
}  // namespace tolvo::helper::media
