/*
 * Turns the state of a transcription into its status document and progress event, and puts the
 * document on disk. StatusState::write takes the fields as they stand, so a caller sets them first
 * and then calls it once. It hands the document to write_status_atomic and then sends the event if
 * there is a context. write_status_atomic also serves on its own and returns the error that
 * StatusState::write drops.
 */
#include "helper/src/speech/status_state.h"

#include <cmath>
#include <system_error>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/system_error.h"
#include "helper/src/jobs/progress_events.h"
#include "helper/src/speech/path_names.h"

namespace tolvo::helper::speech {
namespace {

using common::Json;

// An unset value becomes null instead of a missing key, so the document has the same keys at every
// stage.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// JSON has no way to write NaN or infinity, so such a value becomes null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

std::string_view status_name(JobStatus status) noexcept {
  switch (status) {
    case JobStatus::kRunning:
      return "running";
    case JobStatus::kDone:
      return "done";
    case JobStatus::kError:
      return "error";
    case JobStatus::kCancelled:
      return "cancelled";
  }
  // Reached only by a value without a case above; a new enumerator needs its own case or it reads
  // as "error".
  return "error";
}

std::string_view stage_name(Stage stage) noexcept {
  switch (stage) {
    case Stage::kStarting:
      return "starting";
    case Stage::kDownloading:
      return "downloading";
    case Stage::kExtractingAudio:
      return "extracting_audio";
    case Stage::kTranscribing:
      return "transcribing";
    case Stage::kFinalizing:
      return "finalizing";
    case Stage::kAnalyzingVideo:
      return "analyzing_video";
  }
  // As in status_name, a stage without a case would be reported under this name.
  return "starting";
}

// Part seconds are cut off: 1999 ms gives 1.
std::uint64_t now_unix_seconds() noexcept { return common::saturate_u64(common::now_unix_ms() / 1000); }

Json StatusState::document(std::uint64_t updated_at) const {
  Json outs = Json::array();
  for (const auto& o : outputs) outs.push_back(Json{{"bytes", o.bytes}, {"format", o.format}, {"path", o.path}});
  // The optional is tested before it is read, and a duration that is not finite is written like an
  // unknown one.
  return Json{{"duration_s", duration_s && std::isfinite(*duration_s) ? Json(*duration_s) : Json(nullptr)},
              {"error", or_null(error)},
              {"error_code", or_null(error_code)},
              {"job_id", job_id},
              {"language_detected", or_null(language_detected)},
              {"outputs", std::move(outs)},
              {"progress_pct", finite_or_null(progress_pct)},
              {"stage", stage_name(stage)},
              {"started_at", started_at},
              {"status", status_name(status)},
              {"updated_at", updated_at}};
}

Json StatusState::progress_payload() const {
  return jobs::transcribe_progress_payload(job_id, stage_name(stage), language_detected, progress_pct);
}

// The file goes first, so whoever reacts to the event finds a document at least as new, provided
// the write succeeded.
void StatusState::write(const std::filesystem::path& status_path) const {
  (void)write_status_atomic(status_path, document(now_unix_seconds()));
  if (context != nullptr) {
    jobs::emit_transcribe_progress(*context, job_id, stage_name(stage), language_detected, progress_pct);
  }
}

common::Status write_status_atomic(const std::filesystem::path& path, const common::Json& document) {
  const auto parent = parent_folder(path);
  // Only an empty path or a root ends here; a bare file name has an empty parent and passes.
  if (!parent) return common::fail(common::Code::kInvalidArgument, "status path has no parent");
  // An empty parent stands for the working folder, so there is nothing to create.
  if (!parent->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*parent, ec);
    if (ec) return common::fail(common::Code::kInternal, "mkdir: " + common::error_from_errno(ec.value(), common::ErrnoText::kDescriptionAndNumber).message);
  }
  // A trailing slash or "." segment names the same file without them.
  const auto name = file_name_bytes(path);
  // "/tmp/job/s.json/" is written as "/tmp/job/s.json". A path ending in ".." has no file name and
  // is passed on unchanged.
  const std::filesystem::path target = name ? *parent / *name : path;
  if (auto w = common::write_file_atomic(target, common::dump_compact(document),
                                         {.text = common::ErrnoText::kDescriptionAndNumber});
      !w) {
    return std::unexpected(common::with_prefix(w.error(), "write: "));
  }
  return {};
}

}  // namespace tolvo::helper::speech
