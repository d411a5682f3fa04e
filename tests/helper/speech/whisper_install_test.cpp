// The whisper tool and model installs against a loopback HTTPS server with a
// throwaway CA: what lands where, the digest check before anything is moved
// into place, the install results, and the progress the window sees.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/unique_fd.h"
#include "helper/src/jobs/install_timeouts.h"
#include "helper/src/speech/download_verify.h"
#include "helper/src/speech/speech_jobs.h"
#include "helper/src/speech/whisper_install.h"
#include "tests/helper/speech/speech_test_support.h"
#include "tests/support/media/media_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/waiting.h"

namespace tolvo::helper::speech {
namespace {

using common::Json;
using test::media::mode_of;
using test::media::ScopedEnv;
using test::media::sha256sum;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each test gets a temporary folder with three served files, an HTTPS server over them and an
// environment variable naming the server's CA file. tools_args() and model_args() build complete
// job records whose digests come from the served files; a test then changes a field or two and
// runs an install function or the whole model job. Outcomes are checked as JSON and by listing
// folders, while sink() collects the progress. Served bytes, digests and the force flag belong
// together: a file already in place with the right digest ends an unforced install without a
// download.
struct Report {
  std::string step;
  double percent;
  Clock::time_point at;
};

// A loopback port that takes connections (the kernel completes them) and
// never says a word: no TLS handshake, no answer.
class SilentPort {
 public:
  // The port in addr stays 0, so the kernel picks a free one at bind and getsockname() writes it
  // back. Nothing calls accept(): connections simply wait in the queue of 8. SOCK_CLOEXEC keeps
  // the socket out of programs started meanwhile, which could otherwise hold the port open after
  // close().
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_.get(), 8) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot open a silent loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  [[nodiscard]] int port() const { return port_; }
  // Closes the port: a client still waiting sees its connection reset.
  void close() { fd_.reset(); }

 private:
  // Owns the listening socket until close() or the end of the object, whichever comes first.
  common::UniqueFd fd_;
  int port_ = 0;
};

class WhisperInstall : public ::testing::Test {
 protected:
  // The server object already exists when this runs, so it has to find files that appear later.
  // Tests rely on the same thing when they replace or remove served files.
  void SetUp() override {
    fs::create_directories(served);
    write_served("whisper-cli", test::media::payload_bytes('a', 300'000));
    write_served("ggml-metal.metallib", test::media::payload_bytes('m', 50'000));
    write_served("ggml-base.bin", test::media::payload_bytes('b', 400'000));
  }

  // Replaces any earlier content. The stream is a temporary that closes at the end of the
  // statement, so the bytes are on file before a following digest() reads them.
  void write_served(const std::string& name, const std::string& bytes) {
    std::ofstream(served / name, std::ios::binary) << bytes;
  }
  // Hashes the file as it is at the time of the call; a record built earlier keeps the old digest
  // until it is assigned again.
  std::string digest(const std::string& name) { return sha256sum(served / name); }

  // The time is taken under the lock, so the order of the reports and the order of their times
  // agree. The sink holds a pointer to the fixture and must not outlive it.
  ProgressSink sink() {
    return [this](std::string_view step, double percent) {
      std::lock_guard lock(mu);
      reports.push_back({std::string(step), percent, Clock::now()});
    };
  }
  // Leaves out the times, which differ from run to run, so that whole lists can be compared.
  std::vector<std::pair<std::string, double>> steps() {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, double>> out;
    for (const auto& r : reports) out.emplace_back(r.step, r.percent);
    return out;
  }

  records::InstallArgs tools_args() {
    records::InstallArgs a;
    a.job_id = "t1";
    // The first part of the address selects how the server behaves: "files" answers normally, and
    // tests switch to others such as "error", "short" or "trickle".
    a.whisper_cli_url = server.url("files", "whisper-cli");
    a.sha256_whisper_cli = digest("whisper-cli");
    a.metal_shaders_url = server.url("files", "ggml-metal.metallib");
    a.sha256_metal_shaders = digest("ggml-metal.metallib");
    // This folder does not exist yet; the install has to create it.
    a.bin_dir = (dir / "tools/bin").string();
    a.result_path = (dir / "result.json").string();
    return a;
  }

  records::InstallModelArgs model_args() {
    records::InstallModelArgs a;
    a.job_id = "m1";
    a.name = "base";
    a.url = server.url("files", "ggml-base.bin");
    a.sha256 = digest("ggml-base.bin");
    // Equal to the size written in SetUp() and repeated in the expected result documents, so these
    // have to change together.
    a.bytes = 400'000;
    a.dest_dir = (dir / "models").string();
    a.dest_path = (dir / "models/ggml-base.bin").string();
    a.result_path = (dir / "model.json").string();
    return a;
  }

  // Nothing but the named entries in a folder: no temporary file left.
  static std::vector<std::string> names_in(const fs::path& folder) {
    // Directory order is unspecified, hence the sort. The iterator throws when the folder is
    // missing, so an empty result also shows that the folder exists.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The order of these members matters: the served path needs the folder, the server needs the
  // path, and the variable needs the server's CA file. They are destroyed in reverse, so the
  // folder outlives the server.
  test_support::TempDir dir;
  fs::path served = dir / "served";
  test::media::HttpsServer server{served};
  ScopedEnv ca{"TOLVO_EXTRA_CA_FILE", server.ca_file().string()};
  // Guards the reports while an install runs; tests use the list directly only after the install
  // call has returned.
  std::mutex mu;
  std::vector<Report> reports;
};

TEST_F(WhisperInstall, ToolsInstallThenStayInstalledThenReinstallWhenForced) {
  auto args = tools_args();
  Json result = whisper::install(args, sink());
  const fs::path bin = args.bin_dir;
  const Json paths{{"metal_shaders", (bin / "ggml-metal.metallib").string()},
                   {"whisper_cli", (bin / "whisper-cli").string()}};
  EXPECT_EQ(result, (Json{{"ok", true}, {"paths", paths}, {"status", "installed"}}));
  EXPECT_EQ(sha256sum(bin / "whisper-cli"), args.sha256_whisper_cli);
  EXPECT_EQ(sha256sum(bin / "ggml-metal.metallib"), *args.sha256_metal_shaders);
  EXPECT_EQ(mode_of(bin / "whisper-cli"), 0755u);
  EXPECT_EQ(names_in(bin), (std::vector<std::string>{"ggml-metal.metallib", "whisper-cli"}));
  const auto first = steps();
  // Six is the least possible: the preparing step, a start and an end for each of the two
  // downloads, and the completion. The assertion also protects the element accesses below.
  ASSERT_GE(first.size(), 6u);
  EXPECT_EQ(first.front(), (std::pair<std::string, double>{"Preparing install", 3}));
  EXPECT_EQ(first[1], (std::pair<std::string, double>{"Downloading whisper-cli", 5}));
  // Searched for rather than expected at a fixed index, because the number of reports in between
  // depends on timing.
  EXPECT_NE(std::find(first.begin(), first.end(), std::pair<std::string, double>{"Downloading whisper-cli", 60}),
            first.end());
  EXPECT_NE(std::find(first.begin(), first.end(), std::pair<std::string, double>{"Downloading Metal shaders", 95}),
            first.end());
  EXPECT_EQ(first.back(), (std::pair<std::string, double>{"Installation complete", 100}));

  // Both files match: nothing is fetched (the server no longer has them).
  fs::remove(served / "whisper-cli");
  fs::remove(served / "ggml-metal.metallib");
  // The sink appends across installs, so the earlier steps must go before the list is compared
  // whole.
  reports.clear();
  result = whisper::install(args, sink());
  EXPECT_EQ(result["status"], "already_installed");
  EXPECT_EQ(steps(), (std::vector<std::pair<std::string, double>>{{"Preparing install", 3},
                                                                   {"Already installed", 100}}));

  // Forced, with a new build served: it replaces the old one.
  write_served("whisper-cli", test::media::payload_bytes('z', 1000));
  write_served("ggml-metal.metallib", test::media::payload_bytes('y', 1000));
  args.force = true;
  // The record still holds the digests of the first build, with which the new downloads would be
  // refused.
  args.sha256_whisper_cli = digest("whisper-cli");
  args.sha256_metal_shaders = digest("ggml-metal.metallib");
  result = whisper::install(args, sink());
  EXPECT_EQ(result["status"], "installed");
  EXPECT_EQ(sha256sum(bin / "whisper-cli"), args.sha256_whisper_cli);
}

TEST_F(WhisperInstall, ADigestMismatchMovesNothingIntoPlace) {
  auto args = tools_args();
  fs::create_directories(args.bin_dir);
  std::ofstream(fs::path(args.bin_dir) / "whisper-cli") << "the old build";
  // Kept because the failure message quotes both digests, the one from the record and the one
  // computed from the download.
  const std::string served_digest = args.sha256_whisper_cli;
  args.sha256_whisper_cli = std::string(64, '0');
  const Json result = whisper::install(args, sink());
  EXPECT_EQ(result, (Json{{"error_code", "download_failed"},
                          {"message", "whisper-cli: sha256 mismatch: expected " + std::string(64, '0') + ", got " +
                                          served_digest},
                          {"ok", false}}));
  EXPECT_EQ(fixtures::read_text(fs::path(args.bin_dir) / "whisper-cli"), "the old build");
  EXPECT_EQ(names_in(args.bin_dir), std::vector<std::string>{"whisper-cli"}) << "no temporary file left";

  // A digest in capitals is the same digest; one with a trailing blank never matches.
  std::string upper = served_digest;
  // std::toupper requires a value that fits an unsigned char, hence the inner cast.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  args.sha256_whisper_cli = upper;
  EXPECT_EQ(whisper::install(args, sink())["ok"], true);
  // The right program is in place by now and force is off, so a trimmed digest would give
  // "already_installed". The blank makes the installed file count as different, and the fresh
  // download then fails the same comparison.
  args.sha256_whisper_cli = served_digest + " ";
  args.force = false;
  EXPECT_TRUE(whisper::install(args, sink())["message"].get<std::string>().starts_with("whisper-cli: sha256 mismatch"));
}

TEST_F(WhisperInstall, Failures) {
  // A regular file, under which no folder can be made: the source of the "Not a directory" case.
  ASSERT_TRUE(dir.write("a_file", "x"));
  const struct {
    const char* name;
    std::function<void(records::InstallArgs&)> change;
    std::string code;
    std::string message;  // its start
  } cases[] = {
      {"404", [&](records::InstallArgs& a) { a.whisper_cli_url = server.url("files", "missing"); }, "download_failed",
       "whisper-cli: HTTP error: HTTP status 404"},
      {"server error", [&](records::InstallArgs& a) { a.whisper_cli_url = server.url("error", "whisper-cli"); },
       "download_failed", "whisper-cli: HTTP error: HTTP status 500"},
      {"body cut short", [&](records::InstallArgs& a) { a.whisper_cli_url = server.url("short", "whisper-cli"); },
       "download_failed", "whisper-cli: read: "},
      {"refused connection", [](records::InstallArgs& a) { a.whisper_cli_url = "https://127.0.0.1:1/whisper-cli"; },
       "download_failed", "whisper-cli: GET https://127.0.0.1:1/whisper-cli: "},
      {"folder under a file", [&](records::InstallArgs& a) { a.bin_dir = (dir / "a_file/bin").string(); },
       "create_dir_failed", "Not a directory (os error 20)"},
      {"metal 404", [&](records::InstallArgs& a) { a.metal_shaders_url = server.url("nowhere", "x"); },
       "download_failed", "metal shaders: HTTP error: HTTP status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = tools_args();
    // Set before the change is applied, so that the row about the folder can override it. A folder
    // for each row keeps the leftovers of one case out of the next.
    a.bin_dir = (dir / c.name).string();
    c.change(a);
    const Json r = whisper::install(a, sink());
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error_code"], c.code);
    // Only the start is compared, since some messages go on with text from the system or the
    // network library.
    EXPECT_TRUE(r["message"].get<std::string>().starts_with(c.message)) << r["message"];
  }
  // Failed downloads leave nothing behind them: no program, no temporary file.
  for (const char* failed : {"404", "server error", "body cut short"}) {
    SCOPED_TRACE(failed);
    // Listing the folder would throw if it were missing, so this also shows that it was made
    // before the download failed.
    EXPECT_EQ(names_in(dir / failed), std::vector<std::string>{});
  }
}

TEST_F(WhisperInstall, OnlyAnAddressForTheShadersFetchesNoShaders) {
  auto args = tools_args();
  // Without its digest the shader file is left out, yet the install as a whole still succeeds with
  // the program alone.
  args.sha256_metal_shaders.reset();
  EXPECT_EQ(whisper::install(args, sink())["status"], "installed");
  EXPECT_FALSE(fs::exists(fs::path(args.bin_dir) / "ggml-metal.metallib"));
  // A digest without an address could never be met: the record is refused
  // before anything is fetched, rather than reported installed with a
  // library that is not there.
  args = tools_args();
  // A folder that does not exist yet, so its absence afterwards shows that the refusal came before
  // anything was created.
  args.bin_dir = (dir / "refused").string();
  args.metal_shaders_url.reset();
  EXPECT_EQ(whisper::install(args, sink()),
            (Json{{"error_code", "download_failed"},
                  {"message", "metal shaders: \"sha256_metal_shaders\" is given without \"metal_shaders_url\""},
                  {"ok", false}}));
  EXPECT_FALSE(fs::exists(args.bin_dir));
}

TEST_F(WhisperInstall, RedirectsAndChunkedBodies) {
  auto args = model_args();
  // The same file over plain HTTP: a redirect there is not followed.
  args.url = server.url("redirect-http", "ggml-base.bin");
  const Json refused = whisper::install_model(args, sink());
  EXPECT_EQ(refused["error_code"], "download_failed");
  const std::string message = refused["message"];
  // The port of the plain HTTP address varies, so the message is checked in two parts around it.
  EXPECT_TRUE(message.starts_with("model base: GET " + args.url + ": redirect to http://127.0.0.1:")) << message;
  EXPECT_TRUE(message.ends_with("/files/ggml-base.bin refused (not HTTPS)")) << message;
  EXPECT_EQ(names_in(args.dest_dir), std::vector<std::string>{});

  // The same kind of redirect is followed when its target is HTTPS.
  args.url = server.url("redirect-https", "ggml-base.bin");
  EXPECT_EQ(whisper::install_model(args, sink())["status"], "installed");
  EXPECT_EQ(sha256sum(args.dest_path), args.sha256);

  // Without a length there is nothing to show in between: start and end only.
  args.url = server.url("chunked", "ggml-base.bin");
  // The previous install left a matching file, which would otherwise end this one as
  // "already_installed" without a download.
  args.force = true;
  reports.clear();
  EXPECT_EQ(whisper::install_model(args, sink())["status"], "installed");
  EXPECT_EQ(steps(), (std::vector<std::pair<std::string, double>>{{"Preparing base", 2},
                                                                   {"Downloading base", 2},
                                                                   {"Downloading base", 98},
                                                                   {"Installation complete", 100}}));
}

TEST_F(WhisperInstall, ProgressAtMostEveryHundredMilliseconds) {
  auto args = model_args();
  args.url = server.url("trickle", "ggml-base.bin");  // 20 pieces 30 ms apart
  ASSERT_EQ(whisper::install_model(args, sink())["ok"], true);
  std::vector<Report> downloading;
  for (const auto& r : reports) {
    if (r.step == "Downloading base") downloading.push_back(r);
  }
  // Twenty pieces 30 ms apart take about 600 ms, which leaves room for several reports besides the
  // first and the last.
  ASSERT_GE(downloading.size(), 5u);
  EXPECT_EQ(downloading.front().percent, 2);
  EXPECT_EQ(downloading.back().percent, 98);
  // Between the first and the last, reports keep 100 ms apart and only grow.
  for (std::size_t i = 1; i + 1 < downloading.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(downloading[i].at - downloading[i - 1].at, std::chrono::milliseconds(100));
    EXPECT_GE(downloading[i].percent, downloading[i - 1].percent);
    EXPECT_LE(downloading[i].percent, 98);
  }
  // At most 9: the first and the last, 600 / 100 = 6 in between, and one to spare.
  EXPECT_LE(downloading.size(), 2 + 600 / 100 + 1);
}

TEST_F(WhisperInstall, Models) {
  auto args = model_args();
  Json r = whisper::install_model(args, sink());
  EXPECT_EQ(r, (Json{{"bytes", 400'000}, {"model", "base"}, {"ok", true}, {"path", args.dest_path},
                     {"status", "installed"}}));
  EXPECT_EQ(names_in(args.dest_dir), std::vector<std::string>{"ggml-base.bin"});
  // The file now matches the digest in the record, so the unchanged record has nothing left to do.
  r = whisper::install_model(args, sink());
  EXPECT_EQ(r["status"], "already_installed");

  // Without "dest_dir" the folder of "dest_path" is made all the same.
  args.dest_dir = "";
  args.dest_path = (dir / "elsewhere/deep/m.bin").string();
  EXPECT_EQ(whisper::install_model(args, sink())["status"], "installed");

  // An empty path has no parent folder, and the install reports that as its own failure.
  args.dest_path = "";
  r = whisper::install_model(args, sink());
  EXPECT_EQ(r, (Json{{"error_code", "download_failed"}, {"message", "model base: no parent dir"}, {"ok", false}}));

  // The longest name the folder takes is a file name like any other.
  args.dest_path = (dir / "long" / (std::string(251, 'm') + ".bin")).string();
  // 251 + 4 = 255 bytes, the usual limit for one file name. A temporary name formed by adding to
  // this one would not fit.
  EXPECT_EQ(whisper::install_model(args, sink())["status"], "installed");
  EXPECT_EQ(sha256sum(args.dest_path), args.sha256);
}

TEST_F(WhisperInstall, ADestinationMustNameAFile) {
  fs::create_directories(dir / "sub/folder");
  // Four ways to miss a file name: a last part of "..", a last part of ".", a trailing slash, and
  // the path of an existing folder.
  for (const std::string& dest : {(dir / "sub/..").string(), (dir / "sub/.").string(),
                                  (dir / "sub/model.bin/").string(), (dir / "sub/folder").string()}) {
    SCOPED_TRACE(dest);
    auto args = model_args();
    args.dest_dir = (dir / "sub").string();
    args.dest_path = dest;
    EXPECT_EQ(whisper::install_model(args, sink()),
              (Json{{"error_code", "download_failed"},
                    {"message", "model base: destination " + dest + " does not name a file"},
                    {"ok", false}}));
    // The folder made at the start must stay the only entry: the trailing slash must not create
    // "model.bin", and no temporary file may remain beside or inside the destination.
    EXPECT_EQ(names_in(dir / "sub"), std::vector<std::string>{"folder"});
    EXPECT_EQ(names_in(dir / "sub/folder"), std::vector<std::string>{});
  }
  // The tools job names its program itself; a folder in its place is refused too.
  auto tools = tools_args();
  // Creates a folder with the very name that the program file needs.
  fs::create_directories(fs::path(tools.bin_dir) / "whisper-cli");
  EXPECT_EQ(whisper::install(tools, sink())["message"],
            "whisper-cli: destination " + (fs::path(tools.bin_dir) / "whisper-cli").string() + " does not name a file");
}

// An install never waits for ever: a server that stops sending in the middle
// of the body, one that takes the request and never answers, and a port that
// never speaks TLS each end the job after the stall time-out as a failed
// install, with a done document and event that name the address and the
// time-out, no temporary file, and the old model untouched.
TEST_F(WhisperInstall, AServerThatStopsSendingEndsTheInstall) {
  // Must be set before the job starts. With 1 second each case ends quickly instead of after the
  // default of 60.
  ScopedEnv stall(jobs::kInstallStallTimeoutEnv, "1");
  SilentPort silent;
  const std::string mid_body = server.url("slow", "ggml-base.bin");
  const std::string no_answer = server.url("silent", "ggml-base.bin");
  const std::string no_tls = "https://127.0.0.1:" + std::to_string(silent.port()) + "/ggml-base.bin";
  // The wording shows how far the exchange got: "read:" once the body has begun, "GET ... no
  // answer" when no response arrived, with or without TLS.
  const struct {
    const char* name;
    std::string url;
    std::string message;
  } cases[] = {
      {"mid-body", mid_body, "model base: read: no data received from " + mid_body + " for 1 s (stall time-out)"},
      {"no answer", no_answer, "model base: GET " + no_answer + ": no answer within 1 s (stall time-out)"},
      {"no TLS", no_tls, "model base: GET " + no_tls + ": no answer within 1 s (stall time-out)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = model_args();
    args.url = c.url;
    args.dest_dir = (dir / c.name).string();
    args.dest_path = (dir / c.name / "ggml-base.bin").string();
    args.force = true;
    // The existing file lets the last check show that a failed download leaves the installed model
    // as it was.
    ASSERT_TRUE(dir.write(std::string(c.name) + "/ggml-base.bin", "the old model"));
    platform::shell::RecordingApp app;
    fixtures::TestContext context{app};
    // Atomic because the job thread writes it while the test thread polls it.
    std::atomic<bool> ended{false};
    // The lambda uses args, context and ended by reference, so the thread has to be joined before
    // this round of the loop ends.
    std::thread job([&] {
      run_install_whisper_model_mode(args, context.context);
      ended = true;
    });
    const bool in_time = test_support::wait_until([&] { return ended.load(); });
    if (!in_time) {  // a hanging download: cut its connection so the job can end
      server.stop();
      silent.close();
    }
    // Joined before the assertion below, which returns from the test on failure: destroying a
    // thread that is still joinable terminates the program.
    job.join();
    ASSERT_TRUE(in_time) << "the install was still waiting";

    const Json done{{"details", {{"error_code", "download_failed"}, {"message", c.message}, {"ok", false}}},
                    {"message", c.message},
                    {"ok", false},
                    {"result_path", args.result_path},
                    {"status", "error"}};
    EXPECT_EQ(test::media::read_json(args.result_path), done);
    ASSERT_FALSE(app.events().empty());
    EXPECT_EQ(app.events().back().event, "upload:done");
    EXPECT_EQ(app.events().back().payload, done);
    // The exit code stays 0 although the install failed; the failure is told by the done document
    // and its event.
    EXPECT_EQ(app.exit_code(), 0);
    EXPECT_EQ(names_in(args.dest_dir), std::vector<std::string>{"ggml-base.bin"}) << "no temporary file left";
    EXPECT_EQ(fixtures::read_text(args.dest_path), "the old model");
  }
}

// The setting takes whole seconds above 0; anything else leaves the default.
TEST(InstallTimeouts, TheStallTimeOutComesFromTheEnvironment) {
  // A null value stands for an unset variable. "1.5" and "60s" show that the whole text must be a
  // number, and the last row that a number too large falls back to 60 instead of being cut down.
  const struct {
    const char* value;
    int stall_seconds;
  } cases[] = {{nullptr, 60}, {"5", 5}, {"0", 60}, {"", 60}, {"1.5", 60}, {"60s", 60}, {"99999999999", 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    // A std::string cannot be built from a null pointer, so the unset case is passed as nullopt.
    const ScopedEnv env(jobs::kInstallStallTimeoutEnv,
                        c.value == nullptr ? std::nullopt : std::optional<std::string>(c.value));
    const auto timeouts = jobs::install_timeouts();
    EXPECT_EQ(timeouts.stall, std::chrono::seconds(c.stall_seconds));
    // The connect limit stays at 30 seconds whatever the stall setting says.
    EXPECT_EQ(timeouts.connect, std::chrono::seconds(30));
  }
}

// The job as the window runs it: the page wait, the install progress events,
// the done document in the file and in "upload:done", the linger and exit 0.
TEST_F(WhisperInstall, TheModelJobEndsWithItsDoneDocument) {
  platform::shell::RecordingApp app;
  fixtures::TestContext context{app};
  auto args = model_args();
  run_install_whisper_model_mode(args, context.context);

  // The message gives the size in units of 1024 bytes: 400,000 / 1024 is 390.6, shown as 391 KB.
  const Json done{{"details", {{"bytes", 400'000}, {"model", "base"}, {"ok", true}, {"path", args.dest_path},
                               {"status", "installed"}}},
                  {"message", "Model base installed (391 KB)"},
                  {"ok", true},
                  {"result_path", args.result_path},
                  {"status", "installed"}};
  EXPECT_EQ(test::media::read_json(args.result_path), done);
  const auto events = app.events();
  // Protects front() and the index size() - 2 used below.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().event, "upload:progress");
  // Install events fill the byte fields with the percentage: "bytes_sent" is 2 out of a "total" of
  // 100.
  EXPECT_EQ(events.front().payload,
            (Json{{"bytes_sent", 2}, {"kind", "install"}, {"percent", 2.0}, {"step", "Preparing base"}, {"total", 100}}));
  EXPECT_EQ(events[events.size() - 2].payload,
            (Json{{"bytes_sent", 100},
                  {"kind", "install"},
                  {"percent", 100.0},
                  {"step", "Installation complete"},
                  {"total", 100}}));
  EXPECT_EQ(events.back().event, "upload:done");
  EXPECT_EQ(events.back().payload, done);
  // The first pause of 1000 ms is the page wait, the second of 600 ms the linger after a success.
  EXPECT_EQ(app.sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1000),
                                                                   std::chrono::milliseconds(600)}));
  EXPECT_EQ(app.exit_code(), 0);

  // A failure: the result is the install failure, the linger the long one.
  platform::shell::RecordingApp failing_app;
  fixtures::TestContext failing{failing_app};
  args.sha256 = std::string(64, '0');
  // The right model is already in place; forcing makes the download run, and the changed digest
  // then makes it fail.
  args.force = true;
  run_install_whisper_model_mode(args, failing.context);
  const Json failed = test::media::read_json(args.result_path);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["details"]["error_code"], "download_failed");
  EXPECT_EQ(failing_app.events().back().payload, failed);
  // A failure lingers 3000 ms where a success takes 600.
  EXPECT_EQ(failing_app.sleeps().back(), std::chrono::milliseconds(3000));
  EXPECT_EQ(names_in(args.dest_dir), std::vector<std::string>{"ggml-base.bin"}) << "the old model stays, alone";
}

}  // namespace
}  // namespace tolvo::helper::speech
