#include "helper/src/speech/transcript_outputs.h"

#include <cstdio>
#include <functional>
#include <system_error>

#include "common/atomic_file.h"
#include "helper/src/speech/path_names.h"
#include "helper/src/speech/transcript_formats.h"
#include "helper/src/speech/whisper_transcript.h"

namespace tolvo::helper::speech {
namespace {

// ---- The video log ----------------------------------------------------------
// The "video_log_json" output belongs to the video log: its visual pre-pass
// runs once, before any output is written (announcing the stage
// "analyzing_video" through `on_analyzing` when it looks at the picture), and
// its builder renders the document. This build does not carry the video log,
// so asking for it fails the job before any output is written.
struct VideoLogPlan {};

StepResult<VideoLogPlan> prepare_video_log(const records::TranscribeArgs& /*args*/, const std::string& /*source*/,
                                           const std::function<void()>& /*on_analyzing*/) {
  return step_failed("internal_error", "video log output is not available in this build");
}

std::string video_log_content(const VideoLogPlan& /*plan*/, const ParsedWhisper& /*transcript*/,
                              const std::string& /*model*/) {
  return "{}";
}
// -----------------------------------------------------------------------------

bool wants_video_log(const records::TranscribeArgs& args) {
  for (const auto& o : args.outputs) {
    if (o.format == records::OutputFormat::kVideoLogJson) return true;
  }
  return false;
}

}  // namespace

std::string quoted_path(std::string_view path) {
  std::string out = "\"";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

StepResult<void> write_outputs(const records::TranscribeArgs& args, std::string_view transcript_json, StatusState& status) {
  auto parsed = parse_whisper_json(transcript_json);
  if (!parsed) return step_failed("whisper_failed", parsed.error().message);
  const ParsedWhisper& transcript = *parsed;
  if (transcript.language) status.language_detected = transcript.language;
  if (!transcript.segments.empty()) {
    status.duration_s = static_cast<double>(transcript.segments.back().end_ms) / 1000.0;
  }

  const std::string model = model_name(args.model_path);
  std::optional<VideoLogPlan> video_log;
  if (wants_video_log(args)) {
    auto plan = prepare_video_log(args, source_name(args.input), [&] {
      status.stage = Stage::kAnalyzingVideo;
      status.write(args.status_path);
    });
    if (!plan) return std::unexpected(plan.error());
    video_log = std::move(*plan);
  }

  for (const auto& output : args.outputs) {
    std::string content;
    switch (output.format) {
      case records::OutputFormat::kText:
        content = render_text(transcript);
        break;
      case records::OutputFormat::kJson:
        content = render_json(transcript, model);
        break;
      case records::OutputFormat::kSrt:
        content = render_srt(transcript);
        break;
      case records::OutputFormat::kVtt:
        content = render_vtt(transcript);
        break;
      case records::OutputFormat::kVideoLogJson:
        content = video_log_content(*video_log, transcript, model);
        break;
    }
    const std::filesystem::path target(output.path);
    if (const auto parent = parent_folder(target); parent && !parent->empty()) {
      std::error_code ec;
      std::filesystem::create_directories(*parent, ec);  // a failure shows up as the write's
    }
    // A reader never sees half a file, and a failed write leaves the old one.
    if (auto w = common::write_file_atomic(target, content, {.create_parents = false, .mode = 0666}); !w) {
      return step_failed("output_write_failed", "write " + quoted_path(output.path) + ": " + w.error().message);
    }
    status.outputs.push_back(OutputRecord{std::string(output_format_name(output.format)), output.path,
                                          static_cast<std::uint64_t>(content.size())});
  }
  status.write(args.status_path);
  return {};
}

}  // namespace tolvo::helper::speech
