// What the media-job tests share: private temporary folders, media made from
// lavfi sources with the real ffmpeg, environment overrides, a recording
// application handle that can look at the status file on every event, and a
// loopback HTTPS server with a throwaway CA.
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

namespace tolvo::test::media {

namespace fs = std::filesystem;

// A private folder (mkdtemp, mode 0700) under $TMPDIR or /tmp, removed with
// everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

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

[[nodiscard]] common::Json read_json(const fs::path& file);
[[nodiscard]] std::string read_text(const fs::path& file);
void write_text(const fs::path& file, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                    fs::perms::owner_write);

// FFmpeg inherits the helper's standard input; tests give it /dev/null, as a
// helper started without a terminal has, so that ffmpeg never waits for an
// answer on a developer's terminal.
void detach_stdin();

// The source folder of these support files.
[[nodiscard]] fs::path support_dir();

// Children of this process (any thread), from /proc.
[[nodiscard]] std::vector<pid_t> child_pids();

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

 private:
  TempDir certs_;
  std::optional<common::ChildProcess> process_;
  int port_ = 0;
};

}  // namespace tolvo::test::media
