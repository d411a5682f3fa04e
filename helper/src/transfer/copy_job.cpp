// The batch copy: uploads and downloads between local files and objects, one
// after the other; the first failure ends the batch.
#include <optional>
#include <system_error>
#include <variant>

#include "helper/src/transfer/batch_run.h"
#include "helper/src/transfer/body_text.h"
#include "helper/src/transfer/exchange.h"
#include "helper/src/transfer/failures.h"
#include "helper/src/transfer/file_sink.h"
#include "helper/src/transfer/local_files.h"
#include "helper/src/transfer/transfer_jobs.h"
#include "helper/src/transfer/transfer_kind.h"

namespace tolvo::helper::transfer {
namespace {

using records::S3CopyArgs;
using records::S3CopyDownload;
using records::S3CopyOp;
using records::S3CopyUpload;

using common::Json;

// The second string is the message copy_document falls back on when a failure object has no string
// under "message".
constexpr TransferKind kCopy{"copy:done", "copy failed"};

// Sends one local file as a PUT whose length is declared up front from op.file_size. The checks
// after the send run from the most specific cause to the least: cancellation, a problem with the
// file's size, no answer at all, then a bad status. Changing their order changes which message the
// user sees.
[[nodiscard]] Outcome<void> upload_op(const S3CopyUpload& op, BatchRun& run) {
  auto opened = open_for_reading(op.local_path);
  if (!opened) {
    return std::unexpected(
        plain_failure(opened.error().code, "open " + op.filename + " failed: " + opened.error().message));
  }
  auto body = DeclaredSizeBody::take(std::move(*opened), op.file_size, op.filename);
  if (!body) return std::unexpected(plain_failure(body.error().code, body.error().message));
  // Progress is reported for the whole batch, not per file: with 1000 bytes already transferred
  // and 200 of this file read, the event says 1200.
  const std::uint64_t base = run.counters().bytes_transferred;
  std::uint64_t count = 0;
  common::HttpRequest request{
      .method = "PUT", .url = op.url, .headers = request_headers(op.headers), .body_length = op.file_size};
  request.body = [&](std::span<char> buffer) -> common::Result<std::size_t> {
    auto n = body->read(buffer);
    // A read error or a zero-length read goes straight back to the client, without a progress
    // event.
    if (!n || *n == 0) return n;
    count += *n;
    run.progress(base + count, {op.filename, "upload"});
    return n;
  };
  PreviewSink sink(kBatchPreviewLimit);
  auto head = run.client().send(request, sink, &run.token());
  if (!head && head.error().code == common::Code::kCancelled) return std::unexpected(cancelled_failure());
  // Tested ahead of the answer so that a size problem is reported as such, and not as whatever the
  // broken request led to.
  if (const auto& changed = body->size_error()) {
    return std::unexpected(plain_failure(changed->code, changed->message));
  }
  // The sink's head is tested instead of the send result, because a server can answer and the
  // exchange still fail afterwards; its status then says more than the transport error.
  if (!sink.head()) {
    return std::unexpected(plain_failure(head.error().code, "PUT request failed: " + utf8_lossy(head.error().message)));
  }
  // A 2xx head is enough here even if the rest of the answer broke off, since an upload uses
  // nothing from that body. For a bad status, the body preview is passed on only when the exchange
  // completed.
  if (!is_success(sink.head()->status)) {
    return std::unexpected(
        batch_status_failure(status_code_meaning(sink.head()->status),
                             "HTTP " + std::to_string(sink.head()->status) + " on upload of " + op.filename,
                             head ? std::string_view(sink.kept()) : std::string_view()));
  }
  // The counters move only once the operation has succeeded, and by the declared size rather than
  // the running count.
  run.counters().bytes_transferred = base + op.file_size;
  ++run.counters().files_copied;
  return {};
}

// Streams one object into a temporary file beside the destination and moves it into place as the
// last step that can fail, so a failed download never puts partial content under the final name.
[[nodiscard]] Outcome<void> download_op(const S3CopyDownload& op, BatchRun& run) {
  const std::filesystem::path destination(op.local_path);
  if (destination.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(plain_failure(common::Code::kInternal, "create dir failed: " + ec.message()));
  }
  const std::uint64_t base = run.counters().bytes_transferred;
  // Stays empty until the create callback runs. The write callback, close and place all
  // dereference it, so they depend on that callback having succeeded.
  std::optional<common::SiblingTempFile> file;
  FileSink sink({.create = [&](const common::HttpResponseHead&) -> common::Status {
                   auto created = download_temp_beside(destination);
                   if (!created) return std::unexpected(created.error());
                   file.emplace(std::move(*created));
                   return {};
                 },
                 .write =
                     [&](std::span<const char> chunk) {
                       return file->write({chunk.data(), chunk.size()});
                     },
                 .progress =
                     [&](std::uint64_t written) {
                       run.progress(base + written, {op.filename, "download"});
                     }},
                kBatchPreviewLimit);
  common::HttpRequest request{.method = "GET", .url = op.url, .headers = request_headers(op.headers)};
  auto head = run.client().send(request, sink, &run.token());

  // Comes first because a failing callback also spoils the send; without this order a disk problem
  // would be reported as a request or stream error.
  if (const auto& local = sink.local_error()) {
    const std::string prefix =
        local->stage == FileSink::Stage::kCreate ? "create " + op.filename + " failed: " : "write error: ";
    return std::unexpected(plain_failure(local->error.code, prefix + local->error.message));
  }
  if (!head && head.error().code == common::Code::kCancelled) return std::unexpected(cancelled_failure());
  if (!sink.head()) {
    return std::unexpected(plain_failure(head.error().code, "GET request failed: " + utf8_lossy(head.error().message)));
  }
  if (!is_success(sink.head()->status)) {
    return std::unexpected(
        batch_status_failure(status_code_meaning(sink.head()->status),
                             "HTTP " + std::to_string(sink.head()->status) + " on download of " + op.filename,
                             head ? std::string_view(sink.kept()) : std::string_view()));
  }
  // The status was 2xx but the body did not arrive whole, so the function must leave before place.
  if (!head) {
    return std::unexpected(
        plain_failure(head.error().code, "download stream error: " + utf8_lossy(head.error().message)));
  }
  // Closing before placing lets a late write error surface while the destination is still
  // untouched.
  if (auto st = file->close(); !st) {
    return std::unexpected(plain_failure(st.error().code, "flush error: " + st.error().message));
  }
  if (auto st = file->place(destination); !st) {
    return std::unexpected(plain_failure(st.error().code, "create " + op.filename + " failed: " + st.error().message));
  }
  run.counters().bytes_transferred = base + sink.written();
  ++run.counters().files_copied;
  return {};
}

// The start of an operation as its events name it.
OperationStart copy_start(const S3CopyOp& op) {
  if (const auto* upload = std::get_if<S3CopyUpload>(&op)) return {upload->filename, "upload"};
  return {std::get<S3CopyDownload>(op).filename, "download"};
}

// Anything that is not an upload is taken to be a download, and std::get throws if it is neither.
// A new kind of operation needs a branch both here and in copy_start.
Outcome<void> copy_op(const S3CopyOp& op, BatchRun& run) {
  if (const auto* upload = std::get_if<S3CopyUpload>(&op)) return upload_op(*upload, run);
  return download_op(std::get<S3CopyDownload>(op), run);
}

// {"bytes_transferred", "files_copied", "ok": true}, or the failure document.
Json copy_document(const Outcome<BatchCounters>& outcome) {
  // A failed outcome holds no counters, so files copied before the failure are not counted in the
  // document.
  if (!outcome) return failure_document(outcome.error(), kCopy.fallback);
  Json document = Json::object();
  document["ok"] = true;
  document["files_copied"] = outcome->files_copied;
  document["bytes_transferred"] = outcome->bytes_transferred;
  return document;
}

}  // namespace

void run_copy_job(S3CopyArgs args, jobs::JobContext& context) {
  jobs::wait_for_page(context);
  const Outcome<BatchCounters> outcome = run_batch(context, args.ops, args.total_expected_bytes, copy_start, copy_op);
  finish_transfer_job(context, kCopy, copy_document(outcome), args.result_path);
}

jobs::Job<S3CopyArgs> copy_job() { return transfer_job<S3CopyArgs>(run_copy_job, kCopy); }

}  // namespace tolvo::helper::transfer
