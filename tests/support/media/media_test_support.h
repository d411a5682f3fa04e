// What the media-job tests share: media made from lavfi sources with the real
// ffmpeg, a recording application handle that can look at the status file on
// every event, and a loopback HTTPS server with a throwaway CA; the private
// folders, environment overrides and file helpers of tests/support under the
// names these tests use.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/json.h"
#include "platform/shell/recording_app.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_files.h"
#include "tests/support/waiting.h"

namespace tolvo::test::media {

namespace fs = std::filesystem;

using TempDir = test_support::TempDir;
using ScopedEnv = test_support::ScopedEnv;
using test_support::read_text;
using test_support::write_text;

// Small clips made at test time; each takes well under a second.
enum class Clip {
  kMp4TestsrcWithTone,  // 160x120, 25 fps, 2 s, h264 + aac
  kMkvSmptebars,        // 128x96, 10 fps, 3 s, mpeg4 + pcm_s16le
  kWavSine,             // 1 s mono 440 Hz, 48 kHz pcm_s16le
  kMp4Black,            // 64x48, 25 fps, 2 s, h264, no audio
};
void make_clip(Clip clip, const fs::path& out);

// The real ffmpeg with "-v error -nostdin -y" in front of `args`; throws
// std::runtime_error with its standard error when it fails.
void run_ffmpeg(const std::vector<std::string>& args);

// `size` bytes of a pattern that differs with `seed`: files to serve.
[[nodiscard]] std::string payload_bytes(char seed, std::size_t size);
// A file's permission bits; 0 when it cannot be looked at.
[[nodiscard]] unsigned mode_of(const fs::path& file);
// A file's SHA-256 by coreutils' sha256sum, independent of our code; empty
// when it cannot be run.
[[nodiscard]] std::string sha256sum(const fs::path& file);

// ffprobe's JSON for a file, run here independently of the code under test.
[[nodiscard]] common::Json probe(const fs::path& file);

// Throws std::runtime_error when the file is missing or not JSON.
[[nodiscard]] common::Json read_json(const fs::path& file);

// FFmpeg inherits the helper's standard input; tests give it /dev/null, as a
// helper started without a terminal has, so that ffmpeg never waits for an
// answer on a developer's terminal.
void detach_stdin();

// The source folder of these support files.
[[nodiscard]] fs::path support_dir();

using test_support::child_pids;
using test_support::ChildReaper;
using test_support::wait_until;

// A named pipe where a job expects a media file. Whatever a test's assertions
// do, no reader stays blocked on it: release() (also when it goes) opens it
// for writing and closes it again, so a reader waiting there sees its end.
class Fifo {
 public:
  explicit Fifo(fs::path path);
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;
  ~Fifo();
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] std::string str() const { return path_.string(); }
  void release() const noexcept;

 private:
  fs::path path_;
};

// Runs `job` on the calling thread. Should it still run after the wait guard,
// the fifo's readers are released until it returns: a job that waits on the
// fifo then ends, and the test fails on what it reports instead of hanging.
void run_releasing(const Fifo& fifo, const std::function<void()>& job);

// RecordingApp that calls `on_event` first for every broadcast.
class SnoopingApp : public platform::shell::RecordingApp {
 public:
  std::function<void(const std::string& event, const common::Json& payload)> on_event;
  void emit(std::string_view event, const common::Json& payload) override;
};

// tests/support/media/https_server.py on 127.0.0.1, serving `root`.
class HttpsServer {
 public:
  explicit HttpsServer(const fs::path& root);
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] fs::path ca_file() const { return certs_.path() / "ca.pem"; }
  // https://127.0.0.1:<port>/<route>/<name>
  [[nodiscard]] std::string url(const std::string& route, const std::string& name) const;
  // Ends the server at once (killed and reaped): a client still waiting on
  // it sees its connection close. A test's way out when a client would hang.
  void stop();

 private:
  TempDir certs_;
  std::optional<common::ChildProcess> process_;
  int port_ = 0;
};

}  // namespace tolvo::test::media
