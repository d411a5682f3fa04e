// What the speech tests share: the stand-in whisper-cli (tests/support/speech),
// media made with the real ffmpeg, and a model file the stand-in accepts.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/cancel_token.h"
#include "common/child_process.h"
#include "helper/src/jobs/job_context.h"
#include "platform/dialogs/dialogs.h"
#include "platform/shell/app_handle.h"
#include "tests/support/media/media_test_support.h"
#include "tests/support/text_files.h"

namespace tolvo::helper::speech::fixtures {

namespace fs = std::filesystem;

// A job's context around a recording application, with a token of its own.
struct TestContext {
  explicit TestContext(platform::shell::AppHandle& app) : context(app, token, *dialogs) {}
  common::CancelToken token;
  std::unique_ptr<platform::dialogs::Dialogs> dialogs = platform::dialogs::make_scripted_dialogs("/dev/null");
  jobs::JobContext context;
};

using test_support::read_text;

#ifdef TOLVO_SPEECH_SUPPORT_DIR
inline fs::path stand_in_whisper() { return fs::path(TOLVO_SPEECH_SUPPORT_DIR) / "whisper-cli"; }
#endif

// A 16 kHz mono WAV of a tone, as the audio step writes it.
inline void make_wav(const fs::path& out, double seconds) {
  test::media::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=" + std::to_string(seconds), "-ac",
              "1", "-c:a", "pcm_s16le", out.string()});
}

// A small video with a stereo 48 kHz tone: what the plug-in hands over.
inline void make_clip(const fs::path& out, double seconds) {
  const std::string d = std::to_string(seconds);
  test::media::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=" + d, "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=48000:duration=" + d, "-ac", "2", "-c:v", "libx264", "-preset",
              "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", out.string()});
}

// Holds the stand-in whisper-cli before its first window (as the environment
// entry env() gives it) until open() or the end of its scope, so a test sees
// the job transcribing for as long as it needs; and no stand-in outlives the
// test waiting for it, whatever the test's assertions did (nor once the
// gate's folder is gone).
class WhisperGate {
 public:
  explicit WhisperGate(fs::path dir) : path_(std::move(dir) / "whisper.gate") {}
  WhisperGate(const WhisperGate&) = delete;
  WhisperGate& operator=(const WhisperGate&) = delete;
  ~WhisperGate() { open(); }
  [[nodiscard]] std::string env() const { return "TOLVO_FAKE_WHISPER_GATE=" + path_.string(); }
  void open() const { std::ofstream(path_).flush(); }

 private:
  fs::path path_;
};

// Starts with the ggml magic, which is all the stand-in checks of a model.
inline void make_model(const fs::path& out) {
  std::ofstream(out, std::ios::binary) << std::string("lmgg\x01\x00\x00\x00", 8);
}

}  // namespace tolvo::helper::speech::fixtures
