// The single download: one GET streamed into a local file that appears under
// its name only once it is complete.
#include <optional>
#include <system_error>

#include "helper/src/jobs/progress_events.h"
#include "helper/src/transfer/body_text.h"
#include "helper/src/transfer/diagnostics_log.h"
#include "helper/src/transfer/exchange.h"
#include "helper/src/transfer/failures.h"
#include "helper/src/transfer/file_sink.h"
#include "helper/src/transfer/local_files.h"
#include "helper/src/transfer/single_transfer_log.h"
#include "helper/src/transfer/transfer_jobs.h"
#include "helper/src/transfer/transfer_kind.h"

namespace tolvo::helper::transfer {
namespace {

using common::Json;

constexpr TransferKind kDownload{"upload:done", "download failed"};

// Returns the number of bytes written, or the failure of the first step that went wrong. As in a
// batch download, local errors are looked at before cancellation, transport and status, so that
// the message names the real cause.
[[nodiscard]] Outcome<std::uint64_t> download_transfer(const records::S3DownloadArgs& args, jobs::JobContext& context) {
  const std::filesystem::path destination(args.destination_path);
  if (destination.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) {
      return std::unexpected(
          plain_failure(common::Code::kInternal, "create destination directory failed: " + ec.message()));
    }
  }
  // No time-out is passed, so the default kTransferTimeout of 3600 seconds covers the request.
  auto client = build_transfer_client();
  if (!client) return std::unexpected(client.error());

  // Whatever ends this function without place() removes the partial file.
  std::optional<common::SiblingTempFile> file;
  std::uint64_t total = 0;
  FileSink sink({.create = [&](const common::HttpResponseHead& head) -> common::Status {
                   // The server's content length wins over the caller's estimate: with an expected
                   // size of 480 and a header saying 500, progress is reported against 500. The
                   // estimate is used only when the head gives no length.
                   total = head.content_length.value_or(args.expected_size);
                   auto created = download_temp_beside(destination);
                   if (!created) return std::unexpected(created.error());
                   file.emplace(std::move(*created));
                   return {};
                 },
                 .write =
                     [&](std::span<const char> chunk) {
                       return file->write({chunk.data(), chunk.size()});
                     },
                 .progress = [&](std::uint64_t written) { jobs::emit_download_progress(context, written, total); }},
                kSinglePreviewLimit);

  common::HttpRequest request{.method = "GET", .url = args.url, .headers = request_headers(args.headers)};
  // Filled in by the send and read only by transport_failure, which turns it into the "timeout"
  // and "connect" keys.
  common::HttpSendDetail detail;
  auto head = client->send(request, sink, &context.token(), &detail);

  if (const auto& local = sink.local_error()) {
    const char* prefix = local->stage == FileSink::Stage::kCreate ? "create destination file failed: "
                                                                   : "write destination file failed: ";
    return std::unexpected(plain_failure(local->error.code, prefix + local->error.message));
  }
  if (!head && head.error().code == common::Code::kCancelled) return std::unexpected(cancelled_failure());
  // Reached without a head only when no answer came, so this is the one place where the transport
  // error itself becomes the result.
  if (!sink.head()) return std::unexpected(transport_failure(head.error(), detail));
  if (!is_success(sink.head()->status)) {
    // The body preview is left empty when the answer broke off midway.
    return std::unexpected(status_failure(*sink.head(), head ? std::string_view(sink.kept()) : std::string_view()));
  }
  // A good status with a failed send means a truncated body; returning here keeps it from being
  // placed.
  if (!head) {
    return std::unexpected(
        plain_failure(head.error().code, "download stream failed: " + utf8_lossy(head.error().message)));
  }
  // Must come before place, so that a failed flush cannot leave an incomplete file under the final
  // name.
  if (auto st = file->close(); !st) {
    return std::unexpected(plain_failure(st.error().code, "flush destination file failed: " + st.error().message));
  }
  if (auto st = file->place(destination); !st) {
    return std::unexpected(plain_failure(st.error().code, "create destination file failed: " + st.error().message));
  }
  return sink.written();
}

// {"diagnostic_id", "diagnostic_log_path", "ok": true, "path", "size_bytes"},
// or the failure document with the two diagnostic keys.
[[nodiscard]] Json download_document(const Outcome<std::uint64_t>& outcome, const records::S3DownloadArgs& args,
                                     const SingleTransferLog& log) {
  // Both forms get the diagnostic keys below, so a failure can be matched to its log lines as well
  // as a success.
  Json document = outcome ? Json{{"ok", true}, {"path", args.destination_path}, {"size_bytes", *outcome}}
                          : failure_document(outcome.error(), kDownload.fallback);
  document["diagnostic_id"] = log.diagnostic_id();
  document["diagnostic_log_path"] = log.diagnostic_log_path();
  return document;
}

}  // namespace

// Logs the start, waits, transfers, logs the end and then finishes the job. The start is logged
// before the wait, so a job cancelled while waiting still leaves both a start and an end record.
void run_download_job(records::S3DownloadArgs args, jobs::JobContext& context) {
  const SingleTransferLog log("download", args.url);
  // The headers are masked before they reach the log, as they can carry credentials.
  log.started({{"destination_path", args.destination_path},
               {"expected_size", args.expected_size},
               {"filename", args.filename},
               {"headers", redacted_headers_for_log(args.headers)}});
  // The token is tested right after the wait, so a job cancelled by then creates no folder and
  // sends no request.
  jobs::wait_for_page(context);
  // The worker has removed its partial file by the time it returns.
  const Outcome<std::uint64_t> outcome = context.token().is_cancelled()
                                             ? Outcome<std::uint64_t>(std::unexpected(cancelled_failure()))
                                             : download_transfer(args, context);
  Json end_keys{{"destination_path", args.destination_path}};
  // The size is logged only on success; reading the value of a failed outcome would be undefined
  // behaviour.
  if (outcome) end_keys["size_bytes"] = *outcome;
  // A null pointer marks success. Otherwise the pointer refers to the local outcome, which lives
  // until this function returns.
  log.ended(std::move(end_keys), outcome ? nullptr : &outcome.error());
  finish_transfer_job(context, kDownload, download_document(outcome, args, log), args.result_path);
}

jobs::Job<records::S3DownloadArgs> download_job() {
  return transfer_job<records::S3DownloadArgs>(run_download_job, kDownload);
}

}  // namespace tolvo::helper::transfer
