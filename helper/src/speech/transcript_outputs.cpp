#include "helper/src/speech/transcript_outputs.h"

#include <system_error>

#include "common/atomic_file.h"
#include "common/text.h"
#include "helper/src/speech/path_names.h"
#include "helper/src/speech/transcript_formats.h"
#include "helper/src/speech/video_log_builder.h"
#include "helper/src/speech/video_log_settings.h"
#include "helper/src/speech/visual_signals.h"
#include "helper/src/speech/whisper_transcript.h"

namespace tolvo::helper::speech {
namespace {

bool wants_video_log(const records::TranscribeArgs& args) {
  for (const auto& o : args.outputs) {
    if (o.format == records::OutputFormat::kVideoLogJson) return true;
  }
  return false;
}

}  // namespace

StepResult<void> write_outputs(const records::TranscribeArgs& args, std::string_view transcript_json, StatusState& status) {
  auto parsed = parse_whisper_json(transcript_json);
  if (!parsed) return step_failed("whisper_failed", parsed.error().message);
  const ParsedWhisper& transcript = *parsed;
  if (transcript.language) status.language_detected = transcript.language;
  if (!transcript.segments.empty()) {
    status.duration_s = static_cast<double>(transcript.segments.back().end_ms) / 1000.0;
  }

  const std::string model = model_name(args.model_path);
  // The video log looks at the picture once, before any output is written,
  // and announces that stage only when it does look.
  const records::VideoLogConfig settings = args.video_log.value_or(records::VideoLogConfig{});
  const std::string source = video_log_source_name(args.input);
  std::optional<VisualSignals> signals;
  if (wants_video_log(args)) {
    signals = detect_visual_signals(args, settings, source, [&] {
      status.stage = Stage::kAnalyzingVideo;
      status.write(args.status_path);
    });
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
        content = video_log_json(transcript, model, source, settings, *signals);
        break;
    }
    const std::filesystem::path target(output.path);
    if (const auto parent = parent_folder(target); parent && !parent->empty()) {
      std::error_code ec;
      std::filesystem::create_directories(*parent, ec);  // a failure shows up as the write's
    }
    // A reader never sees half a file, and a failed write leaves the old one.
    if (auto w = common::write_file_atomic(target, content, {.create_parents = false, .mode = 0666}); !w) {
      return step_failed("output_write_failed", "write " + common::debug_quoted(output.path) + ": " + w.error().message);
    }
    status.outputs.push_back(OutputRecord{std::string(output_format_name(output.format)), output.path,
                                          static_cast<std::uint64_t>(content.size())});
  }
  status.write(args.status_path);
  return {};
}

}  // namespace tolvo::helper::speech
