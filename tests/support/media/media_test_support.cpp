/*
 * Makes and inspects real media through command-line tools and supplies fixtures for the jobs that
 * use it. The tools run as child processes; making clips and probing throw on failure, so a broken
 * set-up stops the test, whereas mode_of and sha256sum answer with 0 or an empty string. Fifo and
 * run_releasing work as a pair to unblock a job that is stuck on a pipe. HttpsServer holds a
 * Python child in process_ and learns its port from the first line the child prints.
 */
#include "tests/support/media/media_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/atomic_file.h"

namespace tolvo::test::media {

void run_ffmpeg(const std::vector<std::string>& args) {
  common::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto run = common::run_and_capture(spec);
  if (!run || !run->status.success()) {
    // An empty run has no captured stderr, so the text then comes from the error that kept the
    // process from running.
    throw std::runtime_error("ffmpeg failed: " + (run ? run->err : run.error().message));
  }
}

std::string payload_bytes(char seed, std::size_t size) {
  std::string s(size, '\0');
  // Adds 0 to 63 to the seed: 'A' starts with A, H, O. Steps of 7 repeat every 64 bytes, and i /
  // 251 shifts the pattern by one every 251 bytes, so that later blocks differ from earlier ones.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + static_cast<char>((i * 7 + i / 251) & 0x3F));
  return s;
}

unsigned mode_of(const fs::path& file) {
  struct stat st {};
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644.
  return ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777u) : 0u;
}

std::string sha256sum(const fs::path& file) {
  common::ProcessSpec spec;
  spec.argv = {"sha256sum", file.string()};
  auto run = common::run_and_capture(spec);
  // The digest comes first on the output line, and 256 bits in hex take 64 characters; the file
  // name after it is cut off.
  return run && run->status.success() ? run->out.substr(0, 64) : std::string();
}

// No output format is passed, so ffmpeg picks the container from the extension of out; the caller
// has to name the file to suit the clip.
void make_clip(Clip clip, const fs::path& out) {
  switch (clip) {
    case Clip::kMp4TestsrcWithTone:
      run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
                  "-pix_fmt", "yuv420p", "-c:a", "aac", out.string()});
      return;
    case Clip::kMkvSmptebars:
      run_ffmpeg({"-f", "lavfi", "-i", "smptebars=size=128x96:rate=10:duration=3", "-f", "lavfi", "-i",
                  "sine=frequency=1000:sample_rate=48000:duration=3", "-c:v", "mpeg4", "-c:a", "pcm_s16le",
                  out.string()});
      return;
    case Clip::kWavSine:
      run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:a", "pcm_s16le",
                  out.string()});
      return;
    case Clip::kMp4Black:
      run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:size=64x48:rate=25:duration=2", "-c:v", "libx264", "-preset",
                  "ultrafast", "-pix_fmt", "yuv420p", out.string()});
      return;
  }
}

common::Json probe(const fs::path& file) {
  common::ProcessSpec spec;
  spec.argv = {"ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", file.string()};
  auto run = common::run_and_capture(spec);
  if (!run || !run->status.success()) throw std::runtime_error("ffprobe failed on " + file.string());
  auto json = common::parse_json(run->out);
  if (!json) throw std::runtime_error("ffprobe gave no JSON for " + file.string());
  return *json;
}

common::Json read_json(const fs::path& file) {
  auto text = common::read_file(file);
  if (!text) throw std::runtime_error("cannot read " + file.string() + ": " + text.error().message);
  auto json = common::parse_json(*text);
  if (!json) throw std::runtime_error("not JSON: " + file.string());
  return *json;
}

void detach_stdin() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // The duplicate does not inherit O_CLOEXEC, so child processes get it as their standard input.
    // The change lasts for the rest of this process.
    dup2(fd, 0);
    close(fd);
  }
}

fs::path support_dir() { return TOLVO_MEDIA_SUPPORT_DIR; }

Fifo::Fifo(fs::path path) : path_(std::move(path)) {
  // mkfifo refuses a name that exists. The destructor does not run after this throw, so a file
  // already there is left alone.
  if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("cannot make the fifo " + path_.string());
}

Fifo::~Fifo() {
  // Must come before the removal: once the name is gone, the pipe can no longer be opened to wake
  // a reader.
  release();
  std::error_code ec;
  fs::remove(path_, ec);
}

void Fifo::release() const noexcept {
  // Opening for writing without a reader fails at once (ENXIO): nobody waits.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

void run_releasing(const Fifo& fifo, const std::function<void()>& job) {
  std::atomic<bool> done{false};
  std::thread guard([&] {
    if (wait_until([&] { return done.load(); })) return;
    // Releases again every 10 ms, because the job may reach the fifo late or open it more than
    // once.
    while (!done) {
      fifo.release();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Its destructor also runs when job throws; leaving with a joinable thread would terminate the
  // program. done is set before the join, or the guard would keep looping.
  struct Ended {
    std::atomic<bool>& done;
    std::thread& guard;
    ~Ended() {
      done = true;
      guard.join();
    }
  } ended{done, guard};
  job();
}

void SnoopingApp::emit(std::string_view event, const common::Json& payload) {
  if (on_event) on_event(std::string(event), payload);
  RecordingApp::emit(event, payload);
}

HttpsServer::HttpsServer(const fs::path& root) {
  common::ProcessSpec spec;
  spec.argv = {"python3",    (support_dir() / "https_server.py").string(),
               "--dir",      certs_.path().string(),
               "--root",     root.string(),
               "--lifetime", "3600"};
  spec.in = common::StdStream::kPipe;  // the server ends when this pipe closes
  spec.err = common::StdStream::kInherit;
  auto started = common::ChildProcess::start(spec);
  if (!started) throw std::runtime_error("cannot start the HTTPS server: " + started.error().message);
  process_.emplace(std::move(*started));
  std::string line;
  // Single-byte reads take nothing past the newline. End of file also ends the loop, and a server
  // that died silently then fails the prefix check with an empty line.
  char c;
  while (read(process_->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
  if (!line.starts_with("PORT ")) throw std::runtime_error("HTTPS server did not start: " + line);
  // Skips the five characters of the prefix: "PORT 40123" gives 40123.
  port_ = std::stoi(line.substr(5));
}

// port_ keeps its value, so url() still names the old address afterwards. A second call finds
// nothing to reset.
void HttpsServer::stop() { process_.reset(); }

std::string HttpsServer::url(const std::string& route, const std::string& name) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + route + "/" + name;
}

}  // namespace tolvo::test::media
