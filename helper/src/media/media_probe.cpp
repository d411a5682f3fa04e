/*
 * Runs FFprobe on one file and parses its standard output as JSON; the windowless job wraps that
 * answer, or the failure's text, in a single result document. The job deletes its argument file,
 * refuses a result path that is the input, probes, then writes. A failed probe still yields a
 * document, with "ok" false, while a refused or failed write is told on standard error.
 */
#include "helper/src/media/media_probe.h"

#include <iostream>
#include <system_error>

#include "common/atomic_file.h"
#include "common/child_process.h"
#include "common/text.h"
#include "helper/src/media/argument_file.h"
#include "helper/src/media/ffmpeg_paths.h"
#include "helper/src/media/job_documents.h"
#include "helper/src/media/media_jobs.h"
#include "helper/src/media/path_checks.h"
#include "helper/src/media/tool_binaries.h"

namespace tolvo::helper::media {

common::Result<common::Json> run_ffprobe_json(const std::string& input_path,
                                              const std::optional<std::string>& ffprobe_path) {
  const std::string local(ffmpeg_local_path(input_path));
  // The run has no time limit, so a FIFO that nobody writes to would hold it for ever. A missing
  // input passes here and is left for FFprobe to fail on.
  if (auto refused = non_regular_input({{"input", input_path, local}})) {
    return common::fail(common::Code::kInvalidArgument, *refused);
  }
  common::ProcessSpec spec;
  spec.argv = {resolve_tool_binary(ffprobe_path, kFfprobeTool),
               "-v",
               "quiet",
               "-print_format",
               "json",
               "-show_format",
               "-show_streams",
               tool_path_argument(local)};
  // With /dev/null as input the tool cannot wait for, or swallow, the helper's own standard input.
  spec.in = common::StdStream::kNull;
  auto run = common::run_and_capture(std::move(spec));
  if (!run) return common::fail(run.error().code, "launch FFprobe failed: " + run.error().message);
  if (!run->status.success()) {
    return common::fail(common::Code::kFailedPrecondition,
                        "FFprobe failed: " + std::string(common::trim_unicode_whitespace(common::utf8_lossy(run->err))));
  }
  auto parsed = common::parse_json(run->out);
  // Reached after a successful exit, so output that does not parse gets a code of its own, apart
  // from FFprobe's failures.
  if (!parsed) return common::fail(common::Code::kDataLoss, "parse FFprobe JSON failed: " + parsed.error().message);
  return parsed;
}

void run_video_metadata_mode(records::VideoMetadataArgs args) {
  try {
    delete_argument_file(args.args_path, args.argument_file);
    // Without a window the result file is the job's only word; when it
    // cannot be written, standard error says so.
    const std::vector<JobPath> input{{"input", args.input_path, std::string(ffmpeg_local_path(args.input_path))}};
    // Comes before the probe and the write, since writing the document would replace the media
    // file. A result path that does not exist yet cannot clash.
    if (auto clash = input_clash({{"result_path", args.result_path, args.result_path}}, input)) {
      std::cerr << "video-metadata: " << *clash << ", nothing written\n";
      return;
    }
    common::Json doc = {{"input_path", args.input_path}};
    auto probe = run_ffprobe_json(args.input_path, args.ffprobe_path);
    if (probe) {
      doc["ok"] = true;
      doc["metadata"] = std::move(*probe);
    } else {
      doc["ok"] = false;
      doc["message"] = probe.error().message;
    }
    if (auto written = common::write_json_atomic(args.result_path, doc); !written) {
      std::cerr << "video-metadata: write " << args.result_path << " failed: " << written.error().message << '\n';
    }
  } catch (...) {
    // The entry ends the process with code 0 whatever happened; nothing to add.
  }
}

}  // namespace tolvo::helper::media
