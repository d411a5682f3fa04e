// The single upload: one PUT whose body streams a local file.
#include <unistd.h>

#include <cmath>

#include "common/clock.h"
#include "helper/src/transfer/body_text.h"
#include "helper/src/transfer/diagnostics_log.h"
#include "helper/src/transfer/job_frame.h"
#include "helper/src/transfer/local_files.h"
#include "helper/src/transfer/transfer_jobs.h"

namespace tolvo::helper::transfer {
namespace {

using common::Json;

Outcome<void> upload_transfer(const records::S3UploadArgs& args, platform::shell::AppHandle& app,
                              const common::CancelToken& token) {
  auto opened = open_for_reading(args.body_path);
  if (!opened) return std::unexpected(plain_failure("open body file failed: " + opened.error().message));
  BlockReader file(std::move(*opened));
  auto client = build_transfer_client();
  if (!client) return std::unexpected(client.error());

  const std::uint64_t total = args.file_size;
  std::uint64_t count = 0;
  common::HttpRequest request{.method = "PUT",
                              .url = args.url,
                              .headers = request_headers(args.headers),
                              .body_length = args.file_size};
  // Each read is one chunk and one event, counted as it leaves for the
  // client, before the server has seen it. A read error passes through
  // without an event and fails the request.
  request.body = [&](std::span<char> buffer) -> common::Result<std::size_t> {
    auto n = file.read(buffer);
    if (!n || *n == 0) return n;
    count += *n;
    const double percent = static_cast<double>(count) / static_cast<double>(total) * 100.0;
    Json payload = Json::object();
    payload["bytes_sent"] = count;
    payload["total"] = total;
    payload["percent"] = std::isfinite(percent) ? Json(percent) : Json(nullptr);
    emit_quietly(app, "upload:progress", payload);
    return n;
  };

  PreviewSink sink(kSinglePreviewLimit);
  common::HttpSendDetail detail;
  auto head = client->send(request, sink, &token, &detail);
  if (!head && head.error().code == common::Code::kCancelled) return std::unexpected(cancelled_failure());
  if (sink.head()) {
    // The answer decides; a success body is never looked at, and an error
    // body that could not be read previews as empty.
    if (is_success(sink.head()->status)) return {};
    return std::unexpected(status_failure(*sink.head(), head ? std::string_view(sink.kept()) : std::string_view()));
  }
  return std::unexpected(transport_failure(head.error(), detail));
}

}  // namespace

void run_upload_job(records::S3UploadArgs args, platform::shell::AppHandle& app, common::CancelToken token) {
  run_to_completion(app, args.result_path, "upload:done", "upload failed", [&] {
    const common::uint128 start = common::now_unix_ms();
    const std::string id = "u" + std::to_string(::getpid()) + "_" + common::to_decimal(start);
    const std::string log_path = utf8_lossy(diagnostics_log_path().string());
    const std::string logged_url = redacted_url_for_log(args.url);

    Json start_line = Json::object();
    start_line["event"] = "upload_start";
    start_line["body_path"] = args.body_path;
    start_line["file_size"] = args.file_size;
    start_line["filename"] = args.filename;
    start_line["headers"] = redacted_headers_for_log(args.headers);
    start_line["ts_ms"] = common::saturate_u64(start);
    start_line["upload_id"] = id;
    start_line["url"] = logged_url;
    append_upload_diagnostic(std::move(start_line));

    wait_for_page(app);
    const Outcome<void> outcome =
        token.is_cancelled() ? Outcome<void>(std::unexpected(cancelled_failure())) : upload_transfer(args, app, token);

    const common::uint128 now = common::now_unix_ms();
    Json end_line = Json::object();
    end_line["elapsed_ms"] = common::saturate_u64(now > start ? now - start : 0);
    end_line["file_size"] = args.file_size;
    end_line["ts_ms"] = common::saturate_u64(now);
    end_line["upload_id"] = id;
    end_line["url"] = logged_url;
    Json document;
    if (outcome) {
      end_line["event"] = "upload_ok";
      document = Json::object();
      document["ok"] = true;
    } else {
      end_line["event"] = "upload_error";
      end_line["error"] = outcome.error().object;
      document = failure_document(outcome.error(), "upload failed");
    }
    append_upload_diagnostic(std::move(end_line));
    document["diagnostic_id"] = id;
    document["diagnostic_log_path"] = log_path;
    return document;
  });
}

}  // namespace tolvo::helper::transfer
