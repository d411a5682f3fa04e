// The single download: one GET streamed into a local file that appears under
// its name only once it is complete.
#include <unistd.h>

#include <optional>
#include <system_error>

#include "common/clock.h"
#include "helper/src/transfer/body_text.h"
#include "helper/src/transfer/diagnostics_log.h"
#include "helper/src/transfer/file_sink.h"
#include "helper/src/transfer/job_frame.h"
#include "helper/src/transfer/local_files.h"
#include "helper/src/transfer/transfer_jobs.h"

namespace tolvo::helper::transfer {
namespace {

using common::Json;

Outcome<std::uint64_t> download_transfer(const records::S3DownloadArgs& args, platform::shell::AppHandle& app,
                                         const common::CancelToken& token) {
  const std::filesystem::path destination(args.destination_path);
  if (destination.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(plain_failure("create destination directory failed: " + ec.message()));
  }
  auto client = build_transfer_client();
  if (!client) return std::unexpected(client.error());

  // Whatever ends this function without commit() removes the partial file.
  std::optional<DestinationFile> file;
  std::uint64_t total = 0;
  FileSink sink(
      {.create =
           [&](const common::HttpResponseHead& head) -> common::Status {
             total = head.content_length.value_or(args.expected_size);
             auto created = DestinationFile::create_beside(destination);
             if (!created) return std::unexpected(created.error());
             file.emplace(std::move(*created));
             return {};
           },
       .write = [&](std::span<const char> chunk) { return file->write(chunk); },
       .progress =
           [&](std::uint64_t written) {
             Json payload = Json::object();
             payload["bytes_sent"] = written;
             payload["total"] = total;
             payload["percent"] =
                 total == 0 ? 0.0 : static_cast<double>(written) / static_cast<double>(total) * 100.0;
             emit_quietly(app, "upload:progress", payload);
           }},
      kSinglePreviewLimit);

  common::HttpRequest request{.method = "GET", .url = args.url, .headers = request_headers(args.headers)};
  common::HttpSendDetail detail;
  auto head = client->send(request, sink, &token, &detail);

  if (const auto& local = sink.local_error()) {
    const char* prefix = local->stage == FileSink::Stage::kCreate ? "create destination file failed: "
                                                                   : "write destination file failed: ";
    return std::unexpected(plain_failure(prefix + local->error.message));
  }
  if (!head && head.error().code == common::Code::kCancelled) return std::unexpected(cancelled_failure());
  if (!sink.head()) return std::unexpected(transport_failure(head.error(), detail));
  if (!is_success(sink.head()->status)) {
    return std::unexpected(status_failure(*sink.head(), head ? std::string_view(sink.kept()) : std::string_view()));
  }
  if (!head) return std::unexpected(plain_failure("download stream failed: " + utf8_lossy(head.error().message)));
  if (auto st = file->flush(); !st) {
    return std::unexpected(plain_failure("flush destination file failed: " + st.error().message));
  }
  if (auto st = file->commit(); !st) {
    return std::unexpected(plain_failure("create destination file failed: " + st.error().message));
  }
  return sink.written();
}

}  // namespace

void run_download_job(records::S3DownloadArgs args, platform::shell::AppHandle& app, common::CancelToken token) {
  run_to_completion(app, args.result_path, "upload:done", "download failed", [&] {
    const common::uint128 start = common::now_unix_ms();
    const std::string id = "d" + std::to_string(::getpid()) + "_" + common::to_decimal(start);
    const std::string log_path = utf8_lossy(diagnostics_log_path().string());
    const std::string logged_url = redacted_url_for_log(args.url);

    Json start_line = Json::object();
    start_line["event"] = "download_start";
    start_line["destination_path"] = args.destination_path;
    start_line["download_id"] = id;
    start_line["expected_size"] = args.expected_size;
    start_line["filename"] = args.filename;
    start_line["headers"] = redacted_headers_for_log(args.headers);
    start_line["ts_ms"] = common::saturate_u64(start);
    start_line["url"] = logged_url;
    append_upload_diagnostic(std::move(start_line));

    wait_for_page(app);
    // The worker has removed its partial file by the time it returns.
    const Outcome<std::uint64_t> outcome = token.is_cancelled()
                                               ? Outcome<std::uint64_t>(std::unexpected(cancelled_failure()))
                                               : download_transfer(args, app, token);

    const common::uint128 now = common::now_unix_ms();
    Json end_line = Json::object();
    end_line["destination_path"] = args.destination_path;
    end_line["download_id"] = id;
    end_line["elapsed_ms"] = common::saturate_u64(now > start ? now - start : 0);
    end_line["ts_ms"] = common::saturate_u64(now);
    end_line["url"] = logged_url;
    Json document;
    if (outcome) {
      end_line["event"] = "download_ok";
      end_line["size_bytes"] = *outcome;
      document = Json::object();
      document["ok"] = true;
      document["path"] = args.destination_path;
      document["size_bytes"] = *outcome;
    } else {
      end_line["event"] = "download_error";
      end_line["error"] = outcome.error().object;
      document = failure_document(outcome.error(), "download failed");
    }
    append_upload_diagnostic(std::move(end_line));
    document["diagnostic_id"] = id;
    document["diagnostic_log_path"] = log_path;
    return document;
  });
}

}  // namespace tolvo::helper::transfer
