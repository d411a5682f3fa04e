// The single download: one GET streamed into a local file that appears under
// its name only once it is complete.
#include <optional>
#include <system_error>

#include "helper/src/transfer/body_text.h"
#include "helper/src/transfer/diagnostics_log.h"
#include "helper/src/transfer/file_sink.h"
#include "helper/src/transfer/job_frame.h"
#include "helper/src/transfer/local_files.h"
#include "helper/src/transfer/single_transfer.h"
#include "helper/src/transfer/transfer_jobs.h"

namespace tolvo::helper::transfer {
namespace {

using common::Json;

constexpr std::string_view kDoneEvent = "upload:done";
constexpr std::string_view kFallback = "download failed";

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
  auto client = build_transfer_client();
  if (!client) return std::unexpected(client.error());

  // Whatever ends this function without place() removes the partial file.
  std::optional<common::SiblingTempFile> file;
  std::uint64_t total = 0;
  FileSink sink(
      {.create =
           [&](const common::HttpResponseHead& head) -> common::Status {
             total = head.content_length.value_or(args.expected_size);
             auto created = download_temp_beside(destination);
             if (!created) return std::unexpected(created.error());
             file.emplace(std::move(*created));
             return {};
           },
       .write = [&](std::span<const char> chunk) { return file->write({chunk.data(), chunk.size()}); },
       .progress =
           [&](std::uint64_t written) {
             context.emit_progress("upload:progress", [written, total = total] {
               Json payload = Json::object();
               payload["bytes_sent"] = written;
               payload["total"] = total;
               payload["percent"] =
                   total == 0 ? 0.0 : static_cast<double>(written) / static_cast<double>(total) * 100.0;
               return payload;
             });
           }},
      kSinglePreviewLimit);

  common::HttpRequest request{.method = "GET", .url = args.url, .headers = request_headers(args.headers)};
  common::HttpSendDetail detail;
  auto head = client->send(request, sink, &context.token(), &detail);

  if (const auto& local = sink.local_error()) {
    const char* prefix = local->stage == FileSink::Stage::kCreate ? "create destination file failed: "
                                                                   : "write destination file failed: ";
    return std::unexpected(plain_failure(local->error.code, prefix + local->error.message));
  }
  if (!head && head.error().code == common::Code::kCancelled) return std::unexpected(cancelled_failure());
  if (!sink.head()) return std::unexpected(transport_failure(head.error(), detail));
  if (!is_success(sink.head()->status)) {
    return std::unexpected(status_failure(*sink.head(), head ? std::string_view(sink.kept()) : std::string_view()));
  }
  if (!head) {
    return std::unexpected(
        plain_failure(head.error().code, "download stream failed: " + utf8_lossy(head.error().message)));
  }
  if (auto st = file->close(); !st) {
    return std::unexpected(plain_failure(st.error().code, "flush destination file failed: " + st.error().message));
  }
  if (auto st = file->place(destination); !st) {
    return std::unexpected(plain_failure(st.error().code, "create destination file failed: " + st.error().message));
  }
  return sink.written();
}

}  // namespace

void run_download_job(records::S3DownloadArgs args, jobs::JobContext& context) {
  const SingleTransferLog log("download", args.url);
  log.started({{"destination_path", args.destination_path},
               {"expected_size", args.expected_size},
               {"filename", args.filename},
               {"headers", redacted_headers_for_log(args.headers)}});
  jobs::wait_for_page(context);
  // The worker has removed its partial file by the time it returns.
  const Outcome<std::uint64_t> outcome = context.token().is_cancelled()
                                             ? Outcome<std::uint64_t>(std::unexpected(cancelled_failure()))
                                             : download_transfer(args, context);
  Json end_keys{{"destination_path", args.destination_path}};
  Json success;
  if (outcome) {
    end_keys["size_bytes"] = *outcome;
    success = Json{{"ok", true}, {"path", args.destination_path}, {"size_bytes", *outcome}};
  }
  const Json document =
      log.ended(std::move(end_keys), outcome ? nullptr : &outcome.error(), std::move(success), kFallback);
  finish_transfer_job(context, document, args.result_path, kDoneEvent);
}

jobs::Job<records::S3DownloadArgs> download_job() {
  return transfer_job<records::S3DownloadArgs>(run_download_job, std::string(kDoneEvent), std::string(kFallback));
}

}  // namespace tolvo::helper::transfer
