#include "helper/src/speech/visual_signals.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>
#include <variant>

#include "common/child_process.h"
#include "common/text.h"
#include "helper/src/media/ffmpeg_paths.h"

namespace tolvo::helper::speech {

using records::VideoLogConfig;
using records::TranscribeArgs;
using records::TranscribeInputPath;

namespace {

constexpr std::size_t kReadBuffer = 8192;

// Whole, however large the value: 1e300 has 301 digits before the point.
std::string three_decimals(double v) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.3f", v);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.3f", v);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

// The number right after `key` in `line`, up to the first white space.
std::optional<double> number_after(std::string_view line, std::string_view key) {
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(at + key.size());
  std::size_t end = 0;
  while (end < rest.size()) {
    std::uint32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = common::decode_utf8(rest, end, &cp, &bad);
    if (n != 0 && common::is_unicode_white_space(cp)) break;
    end += n != 0 ? n : bad;
  }
  return common::parse_float(rest.substr(0, end));
}

template <class Parser>
std::vector<double> collect_lines(int fd, Parser parse) {
  std::vector<double> values;
  std::string pending;
  bool parsing = true;
  auto take_line = [&](std::string_view line) {
    if (!parsing) return;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Not text: what follows cannot be trusted either, but ffmpeg must still
    // be able to write it, so reading goes on.
    if (!common::is_valid_utf8(line)) {
      parsing = false;
      return;
    }
    if (auto v = parse(line)) values.push_back(*v);
  };
  char buf[kReadBuffer];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!parsing) continue;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      take_line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  // The last line may lack its line feed.
  if (!pending.empty()) take_line(pending);
  close(fd);
  return values;
}

// A reader body that cannot throw: a reader that failed gives an empty list.
template <class Body>
std::vector<double> guarded(Body body, int fd) noexcept {
  try {
    return body(fd);
  } catch (...) {
    return {};
  }
}

bool metadata_readable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string visual_filter_chain(const EffectiveConfig& config) {
  std::string chain;
  if (config.detect_black) {
    chain = "blackdetect=d=" + three_decimals(std::fmax(config.black_min_duration_seconds, 0.05)) + ":pic_th=0.98";
  }
  if (config.detect_scenes) {
    if (!chain.empty()) chain.push_back(',');
    chain += "select='gt(scene," + three_decimals(std::clamp(config.scene_threshold, 0.0, 1.0)) +
             ")',metadata=print:file=-";
  }
  return chain;
}

std::vector<std::string> visual_prepass_argv(const std::string& ffmpeg_path, const std::string& input_path,
                                             const std::string& filter_chain) {
  return {ffmpeg_path, "-hide_banner", "-nostats", "-i", input_path, "-an", "-vf", filter_chain, "-f", "null", "-"};
}

std::optional<double> parse_blackdetect_start(std::string_view line) {
  if (line.find("blackdetect") == std::string_view::npos) return std::nullopt;
  return number_after(line, "black_start:");
}

std::optional<double> parse_metadata_pts_time(std::string_view line) { return number_after(line, "pts_time:"); }

std::vector<double> collect_black_starts(int fd) { return collect_lines(fd, parse_blackdetect_start); }

std::vector<double> collect_pts_times(int fd) { return collect_lines(fd, parse_metadata_pts_time); }

VisualSignals detect_visual_signals(const TranscribeArgs& args, const VideoLogConfig& settings,
                                    std::string_view source_name,
                                    const std::function<void()>& enter_analyzing_video) {
  const EffectiveConfig config = effective(settings, source_name);
  if (!config.detect_black && !config.detect_scenes) return {};
  if (enter_analyzing_video) enter_analyzing_video();

  const auto* input = std::get_if<TranscribeInputPath>(&args.input);
  if (input == nullptr || !metadata_readable(input->value)) return {};

  common::ProcessSpec spec;
  spec.argv =
      visual_prepass_argv(args.ffmpeg_path, media::tool_path_argument(input->value), visual_filter_chain(config));
  // FFmpeg reads keys on its standard input ("q" ends the pass early): it
  // gets none of the helper's.
  spec.in = common::StdStream::kNull;
  spec.out = common::StdStream::kPipe;
  spec.err = common::StdStream::kPipe;
  spec.errno_text = common::ErrnoText::kDescriptionAndNumber;
  auto started = common::ChildProcess::start(spec);
  if (!started) {
    std::fprintf(stderr, "ffmpeg visual-signal spawn failed: %s\n", started.error().message.c_str());
    return {};
  }
  common::ChildProcess child = std::move(*started);
  const int out_fd = child.release_stdout();
  const int err_fd = child.release_stderr();

  VisualSignals signals;
  auto start_reader = [](std::thread& thread, std::vector<double>& into, auto body, int fd) {
    try {
      thread = std::thread([&into, body, fd] { into = guarded(body, fd); });
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  std::thread out_reader, err_reader;
  const bool out_started = start_reader(out_reader, signals.scene_changes, collect_pts_times, out_fd);
  const bool err_started = start_reader(err_reader, signals.black_starts, collect_black_starts, err_fd);
  // A stream without its thread is read here instead. With neither thread the
  // two streams cannot be read one after the other while ffmpeg fills both,
  // so the pass is given up and ffmpeg stopped first.
  if (!out_started && !err_started) child.kill();
  if (!out_started) signals.scene_changes = guarded(collect_pts_times, out_fd);
  if (!err_started) signals.black_starts = guarded(collect_black_starts, err_fd);

  if (auto status = child.wait(); status && !status->success()) {
    std::fputs("ffmpeg visual-signal pre-pass non-zero exit\n", stderr);
  }
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  return signals;
}

}  // namespace tolvo::helper::speech
