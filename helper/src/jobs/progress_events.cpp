/*
 * Shapes job counters into JSON payloads and hands them to the job's context under one of two
 * event names. Each emit function pairs an event name with the payload function beside it, which
 * depends on its arguments alone. Upload, download and copy pass a callable that builds the JSON
 * when it is called, while install, transcode and transcribe pass a finished payload. Install and
 * transcode start from the shared bar and add their own keys to it.
 */
#include "helper/src/jobs/progress_events.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tolvo::helper::jobs {
namespace {

using common::Json;

constexpr std::uint64_t kPercentTotal = 100;

// The bar's value of a percentage: rounded half away from zero into 0..100;
// not-a-number is 0.
std::uint64_t rounded_percent(double percentage) {
  // NaN would pass both limit checks below and reach the cast, which is undefined for it.
  if (std::isnan(percentage)) return 0;
  const double r = std::round(percentage);
  // The limits are tested while the value is still a double, because casting a negative or far too
  // large double to an unsigned integer is undefined. 99.5 rounds to 100, and infinity gives 100
  // too.
  if (r <= 0) return 0;
  if (r >= 100) return 100;
  return static_cast<std::uint64_t>(r);
}

// The exact value clamped to 0..100. NaN compares false both ways, so it
// must be caught before the clamp; it becomes null.
Json clamped_percent(double percentage) {
  if (std::isnan(percentage)) return nullptr;
  return std::clamp(percentage, 0.0, 100.0);
}

// The two numbers can differ: 42.5 gives "bytes_sent" 43 with "percent" 42.5, while 120 gives 100
// for both.
Json percent_bar(double percentage) {
  return progress_bar(rounded_percent(percentage), kPercentTotal, clamped_percent(percentage));
}

}  // namespace

Json progress_bar(std::uint64_t bytes_sent, std::uint64_t total, Json percent) {
  Json payload = Json::object();
  payload["bytes_sent"] = bytes_sent;
  payload["percent"] = std::move(percent);
  payload["total"] = total;
  return payload;
}

Json upload_progress_payload(std::uint64_t sent, std::uint64_t total) {
  // Dividing as doubles lets a total of 0 through: 0 of 0 is NaN and 5 of 0 is infinity, and both
  // become null below. Nothing is clamped, so 150 of 100 reports 150.
  const double percent = static_cast<double>(sent) / static_cast<double>(total) * 100.0;
  return progress_bar(sent, total, std::isfinite(percent) ? Json(percent) : Json(nullptr));
}

void emit_upload_progress(JobContext& context, std::uint64_t sent, std::uint64_t total) {
  // The counters are captured by value, so the callable does not depend on this call's parameters
  // when it runs.
  context.emit_progress(kProgressEvent, [sent, total] { return upload_progress_payload(sent, total); });
}

Json download_progress_payload(std::uint64_t written, std::uint64_t total) {
  return progress_bar(written, total,
                      total == 0 ? 0.0 : static_cast<double>(written) / static_cast<double>(total) * 100.0);
}

void emit_download_progress(JobContext& context, std::uint64_t written, std::uint64_t total) {
  context.emit_progress(kProgressEvent, [written, total] { return download_progress_payload(written, total); });
}

Json install_progress_payload(std::string_view step, double percentage) {
  Json payload = percent_bar(percentage);
  payload["kind"] = "install";
  payload["step"] = std::string(step);
  return payload;
}

void emit_install_progress(JobContext& context, std::string_view step, double percentage) {
  context.emit(kProgressEvent, install_progress_payload(step, percentage));
}

Json transcode_progress_payload(std::string_view fps, std::string_view speed, double percentage) {
  Json payload = percent_bar(percentage);
  payload["fps"] = std::string(fps);
  payload["kind"] = "transcode";
  payload["speed"] = std::string(speed);
  return payload;
}

void emit_transcode_progress(JobContext& context, std::string_view fps, std::string_view speed, double percentage) {
  context.emit(kProgressEvent, transcode_progress_payload(fps, speed, percentage));
}

Json transcribe_progress_payload(std::string_view job_id, std::string_view stage,
                                 const std::optional<std::string>& language_detected, double progress_pct) {
  return Json{{"job_id", std::string(job_id)},
              {"kind", "transcribe"},
              {"language_detected", language_detected ? Json(*language_detected) : Json(nullptr)},
              {"percent", clamped_percent(progress_pct)},
              {"stage", std::string(stage)}};
}

void emit_transcribe_progress(JobContext& context, std::string_view job_id, std::string_view stage,
                              const std::optional<std::string>& language_detected, double progress_pct) {
  context.emit(kProgressEvent, transcribe_progress_payload(job_id, stage, language_detected, progress_pct));
}

// p.method is a view, so the text behind it must still exist when this runs.
Json copy_progress_payload(const CopyProgress& p) {
  Json payload = Json::object();
  payload["bytes_done"] = p.bytes_done;
  payload["bytes_total"] = p.bytes_total;
  payload["current_file"] = p.current_file;
  payload["files_done"] = p.files_done;
  payload["files_total"] = p.files_total;
  payload["method"] = std::string(p.method);
  payload["server_side_copies"] = p.server_side_copies;
  return payload;
}

void emit_copy_progress(JobContext& context, const CopyProgress& progress) {
  // The payload is made later, so it keeps its own copy of the method's text.
  context.emit_progress(kCopyProgressEvent, [p = progress, method = std::string(progress.method)]() mutable {
    // The copied struct still views the caller's text, so it is pointed at the captured string
    // here, at call time. A view set up earlier could dangle if the closure were moved, since a
    // short string's characters move with it.
    p.method = method;
    return copy_progress_payload(p);
  });
}

}  // namespace tolvo::helper::jobs
