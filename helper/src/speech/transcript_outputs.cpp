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

// What every renderer may read (the `in` of output_formats.def).
struct OutputInput {
  const ParsedWhisper& transcript;
  const std::string& model;
  const std::string& source;
  const records::VideoLogConfig& settings;
  const VisualSignals* signals;  // set when some requested format needs the picture
};

// A renderer's content goes out whole when it is a text, and piece by piece
// when it is the video log (about 50 MB for three hours, never held whole).
common::Status put_content(const std::string& text, const common::ByteSink& put) { return put(text); }
common::Status put_content(const VideoLogOutput& log, const common::ByteSink& put) { return write_video_log(log, put); }

struct OutputFormatRow {
  records::OutputFormat format;
  std::string_view name;
  common::Status (*render)(const OutputInput& in, const common::ByteSink& put);
  bool needs_picture;
};

constexpr OutputFormatRow kOutputFormats[] = {
#define TOLVO_OUTPUT_FORMAT(member, name, render, needs_picture) \
  {records::OutputFormat::member, name,                          \
   [](const OutputInput& in, const common::ByteSink& put) { return put_content(render, put); }, needs_picture},
#include "helper/src/records/output_formats.def"
#undef TOLVO_OUTPUT_FORMAT
};

// The enum is built from the same rows, so a member's value is its row.
const OutputFormatRow& row_of(records::OutputFormat format) { return kOutputFormats[static_cast<std::size_t>(format)]; }

bool needs_picture(const records::TranscribeArgs& args) {
  for (const auto& o : args.outputs) {
    if (row_of(o.format).needs_picture) return true;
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
  if (needs_picture(args)) {
    signals = detect_visual_signals(args, settings, source, [&] {
      status.stage = Stage::kAnalyzingVideo;
      status.write(args.status_path);
    });
  }

  const OutputInput input{transcript, model, source, settings, signals ? &*signals : nullptr};
  for (const auto& output : args.outputs) {
    const OutputFormatRow& format = row_of(output.format);
    const std::filesystem::path target(output.path);
    if (const auto parent = parent_folder(target); parent && !parent->empty()) {
      std::error_code ec;
      std::filesystem::create_directories(*parent, ec);  // a failure shows up as the write's
    }
    // A reader never sees half a file, and a failed write leaves the old one.
    std::uint64_t size = 0;
    const auto produce = [&](const common::ByteSink& put) {
      return format.render(input, [&](std::string_view bytes) {
        size += bytes.size();
        return put(bytes);
      });
    };
    if (auto w = common::write_file_atomic(
            target, produce, {.create_parents = false, .mode = 0666, .text = common::ErrnoText::kDescriptionAndNumber});
        !w) {
      return step_failed("output_write_failed",
                         "write " + common::debug_quoted(output.path) + ": " + w.error().message);
    }
    status.outputs.push_back(OutputRecord{std::string(format.name), output.path, size});
  }
  status.write(args.status_path);
  return {};
}

}  // namespace tolvo::helper::speech
