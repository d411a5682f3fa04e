// The single upload: one PUT whose body streams a local file.
#include "helper/src/jobs/progress_events.h"
#include "helper/src/transfer/diagnostics_log.h"
#include "helper/src/transfer/exchange.h"
#include "helper/src/transfer/failures.h"
#include "helper/src/transfer/local_files.h"
#include "helper/src/transfer/single_transfer_log.h"
#include "helper/src/transfer/transfer_jobs.h"
#include "helper/src/transfer/transfer_kind.h"

namespace tolvo::helper::transfer {
namespace {

using common::Json;

constexpr TransferKind kUpload{"upload:done", "upload failed"};

[[nodiscard]] Outcome<void> upload_transfer(const records::S3UploadArgs& args, jobs::JobContext& context) {
  auto opened = open_for_reading(args.body_path);
  if (!opened) {
    return std::unexpected(plain_failure(opened.error().code, "open body file failed: " + opened.error().message));
  }
  auto body = DeclaredSizeBody::take(std::move(*opened), args.file_size, args.filename);
  if (!body) return std::unexpected(plain_failure(body.error().code, body.error().message));
  auto client = build_transfer_client();
  if (!client) return std::unexpected(client.error());

  std::uint64_t count = 0;
  common::HttpRequest request{.method = "PUT",
                              .url = args.url,
                              .headers = request_headers(args.headers),
                              .body_length = args.file_size};
  // Each read is one chunk and one event, counted as it leaves for the
  // client, before the server has seen it. A read error passes through
  // without an event and fails the request.
  request.body = [&](std::span<char> buffer) -> common::Result<std::size_t> {
    auto n = body->read(buffer);
    if (!n || *n == 0) return n;
    count += *n;
    jobs::emit_upload_progress(context, count, args.file_size);
    return n;
  };

  PreviewSink sink(kSinglePreviewLimit);
  common::HttpSendDetail detail;
  auto head = client->send(request, sink, &context.token(), &detail);
  if (!head && head.error().code == common::Code::kCancelled) return std::unexpected(cancelled_failure());
  if (const auto& changed = body->size_error()) return std::unexpected(plain_failure(changed->code, changed->message));
  if (sink.head()) {
    // The answer decides; a success body is never looked at, and an error
    // body that could not be read previews as empty.
    if (is_success(sink.head()->status)) return {};
    return std::unexpected(status_failure(*sink.head(), head ? std::string_view(sink.kept()) : std::string_view()));
  }
  return std::unexpected(transport_failure(head.error(), detail));
}

// {"diagnostic_id", "diagnostic_log_path", "ok": true}, or the failure
// document with the two diagnostic keys.
[[nodiscard]] Json upload_document(const Outcome<void>& outcome, const SingleTransferLog& log) {
  Json document = outcome ? Json{{"ok", true}} : failure_document(outcome.error(), kUpload.fallback);
  document["diagnostic_id"] = log.diagnostic_id();
  document["diagnostic_log_path"] = log.diagnostic_log_path();
  return document;
}

}  // namespace

void run_upload_job(records::S3UploadArgs args, jobs::JobContext& context) {
  const SingleTransferLog log("upload", args.url);
  log.started({{"body_path", args.body_path},
               {"file_size", args.file_size},
               {"filename", args.filename},
               {"headers", redacted_headers_for_log(args.headers)}});
  jobs::wait_for_page(context);
  const Outcome<void> outcome = context.token().is_cancelled() ? Outcome<void>(std::unexpected(cancelled_failure()))
                                                               : upload_transfer(args, context);
  log.ended({{"file_size", args.file_size}}, outcome ? nullptr : &outcome.error());
  finish_transfer_job(context, kUpload, upload_document(outcome, log), args.result_path);
}

jobs::Job<records::S3UploadArgs> upload_job() { return transfer_job<records::S3UploadArgs>(run_upload_job, kUpload); }

}  // namespace tolvo::helper::transfer
