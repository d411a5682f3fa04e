// The batch copy: uploads and downloads between local files and objects, one
// after the other; the first failure ends the batch.
#include <optional>
#include <system_error>
#include <variant>

#include "helper/src/transfer/body_text.h"
#include "helper/src/transfer/file_sink.h"
#include "helper/src/transfer/job_frame.h"
#include "helper/src/transfer/local_files.h"
#include "helper/src/transfer/transfer_jobs.h"

namespace tolvo::helper::transfer {
namespace {

using records::S3CopyArgs;
using records::S3CopyDownload;
using records::S3CopyOp;
using records::S3CopyUpload;

using common::Json;

constexpr std::string_view kDoneEvent = "copy:done";
constexpr std::string_view kFallback = "copy failed";

struct CopyCounters {
  std::uint64_t files_copied = 0;
  std::uint64_t bytes_transferred = 0;
};

class CopyWork {
 public:
  CopyWork(const S3CopyArgs& args, jobs::JobContext& context, common::HttpClient& client)
      : args_(args), context_(context), token_(context.token()), client_(client) {}

  Outcome<CopyCounters> run() {
    for (const S3CopyOp& op : args_.ops) {
      if (token_.is_cancelled()) return std::unexpected(cancelled_failure());
      const bool upload = std::holds_alternative<S3CopyUpload>(op);
      const std::string& filename =
          upload ? std::get<S3CopyUpload>(op).filename : std::get<S3CopyDownload>(op).filename;
      progress(counters_.bytes_transferred, filename, upload ? "upload" : "download");
      Outcome<void> done =
          upload ? upload_op(std::get<S3CopyUpload>(op)) : download_op(std::get<S3CopyDownload>(op));
      if (!done) return std::unexpected(done.error());
    }
    return counters_;
  }

 private:
  void progress(std::uint64_t bytes_done, const std::string& filename, std::string_view method) {
    emit_copy_progress(context_, {.bytes_done = bytes_done,
                                  .bytes_total = args_.total_expected_bytes,
                                  .current_file = filename,
                                  .files_done = counters_.files_copied,
                                  .files_total = args_.ops.size(),
                                  .method = method,
                                  .server_side_copies = 0});
  }

  [[nodiscard]] Outcome<void> upload_op(const S3CopyUpload& op) {
    auto opened = open_for_reading(op.local_path);
    if (!opened) {
      return std::unexpected(
          plain_failure(opened.error().code, "open " + op.filename + " failed: " + opened.error().message));
    }
    auto body = DeclaredSizeBody::take(std::move(*opened), op.file_size, op.filename);
    if (!body) return std::unexpected(plain_failure(body.error().code, body.error().message));
    const std::uint64_t base = counters_.bytes_transferred;
    std::uint64_t count = 0;
    common::HttpRequest request{
        .method = "PUT", .url = op.url, .headers = request_headers(op.headers), .body_length = op.file_size};
    request.body = [&](std::span<char> buffer) -> common::Result<std::size_t> {
      auto n = body->read(buffer);
      if (!n || *n == 0) return n;
      count += *n;
      progress(base + count, op.filename, "upload");
      return n;
    };
    PreviewSink sink(kBatchPreviewLimit);
    auto head = client_.send(request, sink, &token_);
    if (!head && head.error().code == common::Code::kCancelled) return std::unexpected(cancelled_failure());
    if (const auto& changed = body->size_error()) {
      return std::unexpected(plain_failure(changed->code, changed->message));
    }
    if (!sink.head()) {
      return std::unexpected(
          plain_failure(head.error().code, "PUT request failed: " + utf8_lossy(head.error().message)));
    }
    if (!is_success(sink.head()->status)) {
      return std::unexpected(
          batch_status_failure(status_code_meaning(sink.head()->status),
                               "HTTP " + std::to_string(sink.head()->status) + " on upload of " + op.filename,
                               head ? std::string_view(sink.kept()) : std::string_view()));
    }
    counters_.bytes_transferred = base + op.file_size;
    ++counters_.files_copied;
    return {};
  }

  [[nodiscard]] Outcome<void> download_op(const S3CopyDownload& op) {
    const std::filesystem::path destination(op.local_path);
    if (destination.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(destination.parent_path(), ec);
      if (ec) return std::unexpected(plain_failure(common::Code::kInternal, "create dir failed: " + ec.message()));
    }
    const std::uint64_t base = counters_.bytes_transferred;
    std::optional<common::SiblingTempFile> file;
    FileSink sink({.create =
                       [&](const common::HttpResponseHead&) -> common::Status {
                         auto created = download_temp_beside(destination);
                         if (!created) return std::unexpected(created.error());
                         file.emplace(std::move(*created));
                         return {};
                       },
                   .write = [&](std::span<const char> chunk) { return file->write({chunk.data(), chunk.size()}); },
                   .progress = [&](std::uint64_t written) { progress(base + written, op.filename, "download"); }},
                  kBatchPreviewLimit);
    common::HttpRequest request{.method = "GET", .url = op.url, .headers = request_headers(op.headers)};
    auto head = client_.send(request, sink, &token_);

    if (const auto& local = sink.local_error()) {
      const std::string prefix =
          local->stage == FileSink::Stage::kCreate ? "create " + op.filename + " failed: " : "write error: ";
      return std::unexpected(plain_failure(local->error.code, prefix + local->error.message));
    }
    if (!head && head.error().code == common::Code::kCancelled) return std::unexpected(cancelled_failure());
    if (!sink.head()) {
      return std::unexpected(
          plain_failure(head.error().code, "GET request failed: " + utf8_lossy(head.error().message)));
    }
    if (!is_success(sink.head()->status)) {
      return std::unexpected(
          batch_status_failure(status_code_meaning(sink.head()->status),
                               "HTTP " + std::to_string(sink.head()->status) + " on download of " + op.filename,
                               head ? std::string_view(sink.kept()) : std::string_view()));
    }
    if (!head) {
      return std::unexpected(
          plain_failure(head.error().code, "download stream error: " + utf8_lossy(head.error().message)));
    }
    if (auto st = file->close(); !st) {
      return std::unexpected(plain_failure(st.error().code, "flush error: " + st.error().message));
    }
    if (auto st = file->place(destination); !st) {
      return std::unexpected(
          plain_failure(st.error().code, "create " + op.filename + " failed: " + st.error().message));
    }
    counters_.bytes_transferred = base + sink.written();
    ++counters_.files_copied;
    return {};
  }

  const S3CopyArgs& args_;
  jobs::JobContext& context_;
  const common::CancelToken& token_;
  common::HttpClient& client_;
  CopyCounters counters_;
};

[[nodiscard]] Outcome<CopyCounters> copy_work(const S3CopyArgs& args, jobs::JobContext& context) {
  auto client = build_transfer_client();
  if (!client) return std::unexpected(client.error());
  return CopyWork(args, context, *client).run();
}

}  // namespace

void run_copy_job(S3CopyArgs args, jobs::JobContext& context) {
  jobs::wait_for_page(context);
  const Outcome<CopyCounters> outcome = context.token().is_cancelled()
                                            ? Outcome<CopyCounters>(std::unexpected(cancelled_failure()))
                                            : copy_work(args, context);
  Json document;
  if (outcome) {
    document = Json::object();
    document["ok"] = true;
    document["files_copied"] = outcome->files_copied;
    document["bytes_transferred"] = outcome->bytes_transferred;
  } else {
    document = failure_document(outcome.error(), kFallback);
  }
  finish_transfer_job(context, document, args.result_path, kDoneEvent);
}

jobs::Job<S3CopyArgs> copy_job() {
  return transfer_job<S3CopyArgs>(run_copy_job, std::string(kDoneEvent), std::string(kFallback));
}

}  // namespace tolvo::helper::transfer
