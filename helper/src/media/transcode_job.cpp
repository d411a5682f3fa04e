/*
 * Runs one FFmpeg transcode from a job record to its final document. Both record kinds are turned
 * into a TranscodePlan, and run_plan carries out either one, so the two jobs differ only in their
 * arguments, overwrite rule and extra keys. The run goes through refusal checks, an optional
 * probe, staged outputs, FFmpeg itself and then commit or discard. While FFmpeg runs, each
 * progress block becomes a status document and an event; the ending goes through finish.
 * TranscodeDocuments builds the documents of a run from the plan and the probe's findings, so
 * set_probe has to come before the first status for the totals to show.
 */
#include "helper/src/media/transcode_job.h"

#include <filesystem>
#include <system_error>

#include "common/atomic_file.h"
#include "common/text.h"
#include "helper/src/jobs/progress_events.h"
#include "helper/src/media/argument_file.h"
#include "helper/src/media/ffmpeg_paths.h"
#include "helper/src/media/ffmpeg_progress.h"
#include "helper/src/media/ffmpeg_runner.h"
#include "helper/src/media/job_documents.h"
#include "helper/src/media/media_jobs.h"
#include "helper/src/media/media_probe.h"
#include "helper/src/media/output_staging.h"
#include "helper/src/media/path_checks.h"
#include "helper/src/media/tool_binaries.h"

namespace tolvo::helper::media {
namespace {

using common::Json;
using jobs::emit_transcode_progress;

// Sent for failures and cancellations as well as success; a receiver tells them apart by "ok" and
// "status" in the document.
constexpr const char* kDoneEvent = "upload:done";

// Blank entries are dropped, because FFmpeg would take an empty argument as a file name. Each
// entry stays one argument: " -c:v " becomes "-c:v", but "-c:v copy" is not split at its inner
// blank.
void append_trimmed(std::vector<std::string>& out, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    const std::string_view t = common::trim_unicode_whitespace(a);
    if (!t.empty()) out.emplace_back(t);
  }
}

// Text that does not parse counts as 0.0, so a strange progress value cannot stop the run.
double read_number(const std::string& text) { return common::parse_float(text).value_or(0.0); }

// An unknown total is written as null rather than left out, so the key is present either way.
Json optional_or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_or_null(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The last path component as a file name, the way a path library that folds
// "." segments and trailing slashes sees it: "/tmp/out/" -> "out"; "/", "..",
// "." -> none.
std::optional<std::string> last_component(std::string_view path) {
  // Holds the latest segment that counts as a name. For "/tmp/out/" the segments are "", "tmp",
  // "out" and "", and the empty ones leave it alone, so "out" remains. For "a/.." it ends as "..",
  // which yields no name.
  std::optional<std::string_view> last;
  std::size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    const std::size_t slash = std::min(path.find('/', i), path.size());
    const std::string_view seg = path.substr(i, slash - i);
    if (seg == "." && first) {
      last = seg;  // a leading "." is the current folder, not a name
    } else if (!seg.empty() && seg != ".") {
      last = seg;
    }
    first = false;
    // When no slash is left, `slash` equals the path's size, so this steps one past it and ends
    // the loop. An empty path gets a single pass with an empty segment.
    i = slash + 1;
  }
  if (!last || *last == "." || *last == "..") return std::nullopt;
  return std::string(*last);
}

// The documents of one run; the probe's findings are fixed once known.
class TranscodeDocuments {
 public:
  explicit TranscodeDocuments(const TranscodePlan& plan) : plan_(plan) {}

  // Without metadata the documents carry "probe_ok" false and a null "metadata", the same as if
  // this had never been called.
  void set_probe(std::optional<Json> metadata, const ProbeTotals& totals) {
    probe_ok_ = metadata.has_value();
    metadata_ = metadata ? std::move(*metadata) : Json(nullptr);
    totals_ = totals;
  }
  [[nodiscard]] const ProbeTotals& totals() const { return totals_; }

  [[nodiscard]] Json first_status() const {
    Json doc = running_base("running");
    doc["progress"] = "0.000";
    doc["fps"] = "0";
    doc["speed"] = "0x";
    return doc;
  }

  // The values stay the text FFmpeg reported, not numbers. The last block gives "finalizing"
  // instead of "done", since the outputs still have to be committed after FFmpeg ends.
  [[nodiscard]] Json block_status(const KeyValueMap& block, const std::string& progress, const std::string& fps,
                                  const std::string& speed, bool is_end) const {
    Json doc = running_base(is_end ? "finalizing" : "running");
    doc["progress"] = progress;
    doc["fps"] = fps;
    doc["speed"] = speed;
    auto value_or_null = [&](const char* key) {
      const auto it = block.find(key);
      return it == block.end() ? Json(nullptr) : Json(it->second);
    };
    doc["frame"] = value_or_null("frame");
    doc["out_time"] = value_or_null("out_time");
    return doc;
  }

  // Built on paths_only, so it has neither the probe's findings nor the plan's extra keys, unlike
  // the other endings made here.
  [[nodiscard]] Json launch_failed(const std::string& message) const {
    Json doc = paths_only(false, "error");
    doc["message"] = message;
    return doc;
  }

  [[nodiscard]] Json cancelled() const {
    Json doc = final_base(false, "cancelled");
    doc["message"] = "cancelled";
    return doc;
  }

  // Serves two moments: a refusal before the probe, where "metadata" is null and the totals are
  // unknown, and a failed commit after FFmpeg succeeded, where the probe's findings are included.
  [[nodiscard]] Json refused(const std::string& message) const {
    Json doc = final_base(false, "error");
    doc["message"] = message;
    return doc;
  }

  // For a run whose exit status could not be obtained, hence no "exit_code" key.
  [[nodiscard]] Json wait_failed(const std::string& message, const std::string& stderr_text) const {
    Json doc = final_base(false, "error");
    doc["message"] = message;
    doc["stderr_preview"] = stderr_text;
    return doc;
  }

  [[nodiscard]] Json exit_failed(const std::string& message, int exit_code, const std::string& stderr_text) const {
    Json doc = final_base(false, "error");
    doc["message"] = message;
    doc["exit_code"] = exit_code;
    doc["stderr_preview"] = stderr_text;
    return doc;
  }

  // Progress is set to "100.000" whatever the last block said, because a run with unknown totals
  // may never have reported more than "0.000".
  [[nodiscard]] Json done() const {
    Json doc = final_base(true, "done");
    doc["progress"] = "100.000";
    doc["fps"] = "0";
    doc["speed"] = "0x";
    doc["exit_code"] = 0;
    return doc;
  }

 private:
  [[nodiscard]] Json paths_only(bool ok, const char* status) const {
    return Json{{"ok", ok},
                {"status", status},
                {"job_id", plan_.job_id},
                {"status_path", plan_.status_path},
                {"result_path", plan_.result_path}};
  }
  // The extra keys are merged last, so one that shares a name with a key set above would replace
  // it.
  [[nodiscard]] Json running_base(const char* status) const {
    Json doc = paths_only(true, status);
    doc["input_path"] = plan_.input_path;
    doc["output_path"] = plan_.output_path;
    doc["total_frames"] = optional_or_null(totals_.total_frames);
    doc["total_duration_ms"] = optional_or_null(totals_.total_duration_ms);
    doc["probe_ok"] = probe_ok_;
    doc.update(plan_.extra_keys);
    return doc;
  }
  [[nodiscard]] Json final_base(bool ok, const char* status) const {
    Json doc = running_base(status);
    // running_base has set this to true, so the real outcome must be written after it.
    doc["ok"] = ok;
    doc["metadata"] = metadata_;
    return doc;
  }

  // A reference, not a copy: the plan must outlive this object. In run_plan it does, as the plan
  // is the caller's argument for the whole call.
  const TranscodePlan& plan_;
  bool probe_ok_ = false;
  Json metadata_ = nullptr;
  ProbeTotals totals_;
};

// The result is dropped on purpose: a status that cannot be written does not end the transcode.
void write_status(const TranscodePlan& plan, const Json& doc) {
  (void)common::write_json_atomic(plan.status_path, doc);
}

// The final document goes to the status path, then to the result path, then
// with the done event.
jobs::JobEnding final_ending(const std::string& status_path, const std::string& result_path, const Json& doc) {
  return {kDoneEvent, doc, {{status_path, doc, true}, {result_path, doc, true}}};
}

// The ending of a run; a document path that names one of the inputs (the
// run was refused for it) is left out, so no document replaces an input.
void finish(const TranscodePlan& plan, const std::vector<JobPath>& inputs, const Json& doc, jobs::JobContext& context) {
  // Each path is checked on its own, so when only the status path names an input, the result path
  // still gets the document.
  const auto unless_input = [&](const std::string& path) { return is_input(path, inputs) ? std::string() : path; };
  jobs::finish_job(context, final_ending(unless_input(plan.status_path), unless_input(plan.result_path), doc));
}

// Keeps both spellings of each input: the one from the record and the local path that FFmpeg's
// file name rules give.
std::vector<JobPath> input_paths(const TranscodePlan& plan) {
  std::vector<JobPath> inputs;
  for (const auto& in : plan.inputs) inputs.push_back({"input", in, std::string(ffmpeg_local_path(in))});
  return inputs;
}

// Why the run must not start, found before anything is written: an output
// that is no file, an input that cannot be read to its end, a path the run
// would write that is one of its inputs.
std::optional<std::string> refusal(const TranscodePlan& plan, const std::vector<JobPath>& inputs) {
  std::vector<JobPath> written;
  for (const auto& out : plan.outputs) {
    // The first output with a protocol ends the check. With "rtmp" reported for it, the message
    // ends in (protocol "rtmp:").
    if (auto protocol = ffmpeg_protocol(out)) {
      return "output " + out + " is not a local file (protocol \"" + *protocol + ":\")";
    }
    written.push_back({"output", out, std::string(ffmpeg_local_path(out))});
  }
  if (auto input = non_regular_input(inputs)) return input;
  // These two are written by the helper and not by FFmpeg, so their text is used as the local path
  // without ffmpeg_local_path.
  written.push_back({"status_path", plan.status_path, plan.status_path});
  written.push_back({"result_path", plan.result_path, plan.result_path});
  return input_clash(written, inputs);
}

// A transcode that failed outside its own steps: an error document with the
// paths, at both paths.
template <class Args>
jobs::JobEnding internal_error_ending(const Args& args, const std::string& message) {
  // Built from the record alone, since a failure may come before a plan or a probe exists. It is a
  // template because both record types have these three fields.
  const Json doc{{"ok", false},
                 {"status", "error"},
                 {"job_id", args.job_id},
                 {"message", message},
                 {"status_path", args.status_path},
                 {"result_path", args.result_path}};
  return final_ending(args.status_path, args.result_path, doc);
}

void run_plan(const TranscodePlan& plan, jobs::JobContext& context) {
  // Done before the checks, so a refused run has also dealt with its argument file.
  delete_argument_file(plan.args_path, plan.argument_file);
  jobs::wait_for_page(context);

  TranscodeDocuments docs(plan);
  const std::vector<JobPath> inputs = input_paths(plan);
  // Must stay ahead of the first write_status and of the staging: if the status path named an
  // input, that first write would already have replaced it.
  if (auto refused = refusal(plan, inputs)) {
    finish(plan, inputs, docs.refused(*refused), context);
    return;
  }
  // A failed probe is not an error. The run goes on with "probe_ok" false and no totals.
  if (plan.probe_input) {
    auto probe = run_ffprobe_json(*plan.probe_input, plan.ffprobe_path);
    if (probe) {
      // Taken before the move in the next statement, which empties the probe's document.
      const ProbeTotals totals = probe_totals(*probe);
      docs.set_probe(std::move(*probe), totals);
    }
  }

  // Written after the probe so that the first document already has the totals.
  write_status(plan, docs.first_status());
  emit_transcode_progress(context, "0", "0x", 0.0);

  std::vector<std::string> local_inputs;
  for (const auto& in : inputs) local_inputs.push_back(in.local);
  // Stands between the plan's outputs and FFmpeg: arguments() supplies what FFmpeg is told for
  // each output, commit() puts the results in place after success, and discard() cleans up after a
  // failure.
  OutputStaging outputs(plan.outputs, plan.overwrites_outputs, local_inputs);
  std::vector<std::string> argv{resolve_tool_binary(plan.ffmpeg_path, kFfmpegTool)};
  const std::vector<std::string> args = plan.ffmpeg_args(outputs.arguments());
  argv.insert(argv.end(), args.begin(), args.end());

  // Captures locals by reference, which is sound because it is used by the call below while they
  // are alive. A block without a computable percentage reports "0.000" but keeps its own fps and
  // speed. The document gets progress as text, the event as a number: "42.500" is sent as 42.5.
  auto on_block = [&](std::string_view block_text, bool is_end) {
    const KeyValueMap block = parse_ffmpeg_kv_lines(block_text);
    const auto payload = parse_ffmpeg_progress_payload(block, docs.totals());
    const std::string progress = payload ? payload->progress : "0.000";
    const auto fps_it = block.find("fps");
    const auto speed_it = block.find("speed");
    const std::string fps = fps_it != block.end() ? fps_it->second : "0";
    const std::string speed = speed_it != block.end() ? speed_it->second : "0x";
    write_status(plan, docs.block_status(block, progress, fps, speed, is_end));
    emit_transcode_progress(context, fps, speed, read_number(progress));
  };

  auto run = run_ffmpeg_with_progress(argv, &context.token(), on_block);
  if (!run) {
    finish(plan, inputs, docs.launch_failed(run.error().message), context);
    return;
  }

  Json doc;
  bool failed = true;
  // The order of the tests matters. Cancellation comes first, so a stopped FFmpeg is not reported
  // as a bad exit, and the exit must be known to exist before success() is asked. commit() sits in
  // the last condition, so it runs only after a clean exit, and its failure still counts as a
  // failed run.
  if (run->cancelled) {
    doc = docs.cancelled();
  } else if (!run->exit) {
    doc = docs.wait_failed(run->exit.error().message, run->stderr_text);
  } else if (!run->exit->success()) {
    const std::string message =
        run->read_error.empty() ? std::string("FFmpeg exited with non-zero status") : run->read_error;
    doc = docs.exit_failed(message, run->exit->code_or_minus_one(), run->stderr_text);
  } else if (auto placed = outputs.commit(); !placed) {
    doc = docs.refused(placed.error().message);
  } else {
    doc = docs.done();
    failed = false;
  }
  // Has to precede finish, as the outcome of the cleanup becomes part of the final document.
  if (failed) attach_cleanup_metadata(doc, outputs.discard());
  finish(plan, inputs, doc, context);
}

// Trims as append_trimmed does, so the answer agrees with what FFmpeg receives: " -y " counts,
// while "-y -n" in one entry does not.
bool asks_to_overwrite(const std::vector<std::string>& global_args) {
  for (const auto& a : global_args) {
    if (common::trim_unicode_whitespace(a) == "-y") return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> transcode_ffmpeg_args(const records::TranscodeArgs& args, const std::string& output_argument) {
  // FFmpeg applies options to the next file named, so the caller's arguments, placed between input
  // and output, act on the output. With {" -c:v ", "", "libx264"} the middle of the command reads
  // -c:v libx264.
  std::vector<std::string> out{"-hide_banner", "-y", "-i", tool_path_argument(ffmpeg_local_path(args.input_path))};
  append_trimmed(out, args.ffmpeg_args);
  out.insert(out.end(), {"-progress", "pipe:1", "-nostats", output_argument});
  return out;
}

std::vector<std::string> advanced_ffmpeg_args(const records::AdvancedTranscodeArgs& args,
                                              const std::vector<std::string>& output_arguments) {
  std::vector<std::string> out{"-hide_banner"};
  append_trimmed(out, args.global_args);
  for (const auto& input : args.inputs) out.insert(out.end(), {"-i", tool_path_argument(ffmpeg_local_path(input))});
  if (args.filter_complex && !common::trim_unicode_whitespace(*args.filter_complex).empty()) {
    // Passed as written: a graph's surrounding blanks are the caller's business.
    out.insert(out.end(), {"-filter_complex", *args.filter_complex});
  }
  // Placed before the first output, so that each output's own arguments stand directly in front of
  // its path. "pipe:1" sends the progress blocks to standard output, and "-nostats" turns off the
  // usual statistics line.
  out.insert(out.end(), {"-progress", "pipe:1", "-nostats"});
  for (std::size_t i = 0; i < args.outputs.size(); ++i) {
    append_trimmed(out, args.outputs[i].args);
    // A missing entry becomes an empty argument, so later outputs do not slip into the wrong
    // position.
    out.push_back(i < output_arguments.size() ? output_arguments[i] : std::string());
  }
  return out;
}

std::string advanced_display_name(const std::vector<records::AdvancedOutputSpec>& outputs) {
  // Covers an empty list too, which gives "0 outputs".
  if (outputs.size() != 1) return std::to_string(outputs.size()) + " outputs";
  auto name = last_component(outputs.front().path);
  // The name ends up in a JSON document, which must be UTF-8. "/tmp/a.mp4" gives "a.mp4"; "/" and
  // names in other encodings give "output".
  if (!name || name->empty() || !common::is_valid_utf8(*name)) return "output";
  return *name;
}

TranscodePlan plan_transcode(records::TranscodeArgs args) {
  TranscodePlan plan;
  // Captures its own copy of the record, and has to do so before the moves below empty the fields
  // it reads.
  plan.ffmpeg_args = [args](const std::vector<std::string>& output_arguments) {
    return transcode_ffmpeg_args(args, output_arguments.empty() ? std::string() : output_arguments.front());
  };
  // Matches the "-y" that transcode_ffmpeg_args always puts in; the two must change together.
  plan.overwrites_outputs = true;
  plan.job_id = std::move(args.job_id);
  plan.input_path = args.input_path;
  plan.output_path = args.output_path;
  plan.inputs = {args.input_path};
  plan.outputs = {args.output_path};
  // The last use of the input path, so it can be moved here; the lines above copy it.
  plan.probe_input = std::move(args.input_path);
  plan.ffmpeg_path = std::move(args.ffmpeg_path);
  plan.ffprobe_path = std::move(args.ffprobe_path);
  plan.args_path = std::move(args.args_path);
  plan.argument_file = std::move(args.argument_file);
  plan.status_path = std::move(args.status_path);
  plan.result_path = std::move(args.result_path);
  return plan;
}

TranscodePlan plan_advanced_transcode(records::AdvancedTranscodeArgs args) {
  TranscodePlan plan;
  plan.ffmpeg_args = [args](const std::vector<std::string>& output_arguments) {
    return advanced_ffmpeg_args(args, output_arguments);
  };
  // Only the caller's own "-y" lets FFmpeg replace an existing output.
  plan.overwrites_outputs = asks_to_overwrite(args.global_args);
  plan.job_id = std::move(args.job_id);
  // The documents show the first input and output, and the probe also looks at the first input
  // only. With no inputs there is no probe.
  plan.input_path = args.inputs.empty() ? std::string() : args.inputs.front();
  plan.output_path = args.outputs.empty() ? std::string() : args.outputs.front().path;
  if (!args.inputs.empty()) plan.probe_input = args.inputs.front();
  for (const auto& o : args.outputs) plan.outputs.push_back(o.path);
  // Reads plan.outputs, so it must follow the loop that fills it.
  plan.extra_keys = Json{{"output_paths", plan.outputs}, {"display_name", advanced_display_name(args.outputs)}};
  // Moved only now, because the shown path and the probe input were taken from this list above.
  plan.inputs = std::move(args.inputs);
  plan.ffmpeg_path = std::move(args.ffmpeg_path);
  plan.ffprobe_path = std::move(args.ffprobe_path);
  plan.args_path = std::move(args.args_path);
  plan.argument_file = std::move(args.argument_file);
  plan.status_path = std::move(args.status_path);
  plan.result_path = std::move(args.result_path);
  return plan;
}

void run_transcode_mode(records::TranscodeArgs args, jobs::JobContext& context) {
  // The temporary plan lives until run_plan returns, which the references held during the run
  // depend on.
  run_plan(plan_transcode(std::move(args)), context);
}

void run_advanced_transcode_mode(records::AdvancedTranscodeArgs args, jobs::JobContext& context) {
  run_plan(plan_advanced_transcode(std::move(args)), context);
}

jobs::Job<records::TranscodeArgs> transcode_job() {
  // Pairs the run with the ending used when it fails outside its own steps, so such a failure
  // still yields a document.
  return {run_transcode_mode, internal_error_ending<records::TranscodeArgs>};
}

jobs::Job<records::AdvancedTranscodeArgs> advanced_transcode_job() {
  return {run_advanced_transcode_mode, internal_error_ending<records::AdvancedTranscodeArgs>};
}

}  // namespace tolvo::helper::media
