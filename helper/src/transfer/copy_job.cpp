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

struct CopyCounters {
  std::uint64_t files_copied = 0;
  std::uint64_t bytes_transferred = 0;
};

class CopyWork {
 public:
  CopyWork(const S3CopyArgs& args, platform::shell::AppHandle& app, const common::CancelToken& token,
           common::HttpClient& client)
      : args_(args), app_(app), token_(token), client_(client) {}

  Outcome<CopyCounters> run() {
    for (const S3CopyOp& op : args_.ops) {
      if (token_.is_cancelled()) return std::unexpected(cancelled_failure());
      const bool upload = std::holds_alternative<S3CopyUpload>(op);
      const std::string& filename =
          upload ? std::get<S3CopyUpload>(op).filename : std::get<S3CopyDownload>(op).filename;
      progress(counters_.bytes_transferred, filename, upload ? "upload" : "download");
      Outcome<void> done = upload ? upload_op(std::get<S3CopyUpload>(op)) : download_op(std::get<S3CopyDownload>(op));
      if (!done) return std::unexpected(done.error());
    }
    return counters_;
  }

 private:
  void progress(std::uint64_t bytes_done, const std::string& filename, std::string_view method) {
    emit_copy_progress(app_, {.bytes_done = bytes_done,
                              .bytes_total = args_.total_expected_bytes,
                              .current_file = filename,
                              .files_done = counters_.files_copied,
                              .files_total = args_.ops.size(),
                              .method = method,
                              .server_side_copies = 0});
  }

  Outcome<void> upload_op(const S3CopyUpload& op) {
    auto opened = open_for_reading(op.local_path);
    if (!opened) return std::unexpected(plain_failure("open " + op.filename + " failed: " + opened.error().message));
    BlockReader file(std::move(*opened));
    const std::uint64_t base = counters_.bytes_transferred;
    std::uint64_t count = 0;
    common::HttpRequest request{
        .method = "PUT", .url = op.url, .headers = request_headers(op.headers), .body_length = op.file_size};
    request.body = [&](std::span<char> buffer) -> common::Result<std::size_t> {
      auto n = file.read(buffer);
      if (!n || *n == 0) return n;
      count += *n;
      progress(base + count, op.filename, "upload");
      return n;
    };
    PreviewSink sink(kBatchPreviewLimit);
    auto head = client_.send(request, sink, &token_);
    if (!head && head.error().code == common::Code::kCancelled) return std::unexpected(cancelled_failure());
    if (!sink.head()) return std::unexpected(plain_failure("PUT request failed: " + utf8_lossy(head.error().message)));
    if (!is_success(sink.head()->status)) {
      return std::unexpected(batch_status_failure(
          "HTTP " + std::to_string(sink.head()->status) + " on upload of " + op.filename,
          head ? std::string_view(sink.kept()) : std::string_view()));
    }
    counters_.bytes_transferred = base + op.file_size;
    ++counters_.files_copied;
    return {};
  }

  Outcome<void> download_op(const S3CopyDownload& op) {
    const std::filesystem::path destination(op.local_path);
    if (destination.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(destination.parent_path(), ec);
      if (ec) return std::unexpected(plain_failure("create dir failed: " + ec.message()));
    }
    const std::uint64_t base = counters_.bytes_transferred;
    std::optional<DestinationFile> file;
    FileSink sink({.create =
                       [&](const common::HttpResponseHead&) -> common::Status {
                         auto created = DestinationFile::create_beside(destination);
                         if (!created) return std::unexpected(created.error());
                         file.emplace(std::move(*created));
                         return {};
                       },
                   .write = [&](std::span<const char> chunk) { return file->write(chunk); },
                   .progress = [&](std::uint64_t written) { progress(base + written, op.filename, "download"); }},
                  kBatchPreviewLimit);
    common::HttpRequest request{.method = "GET", .url = op.url, .headers = request_headers(op.headers)};
    auto head = client_.send(request, sink, &token_);

    if (const auto& local = sink.local_error()) {
      const std::string prefix =
          local->stage == FileSink::Stage::kCreate ? "create " + op.filename + " failed: " : "write error: ";
      return std::unexpected(plain_failure(prefix + local->error.message));
    }
    if (!head && head.error().code == common::Code::kCancelled) return std::unexpected(cancelled_failure());
    if (!sink.head()) return std::unexpected(plain_failure("GET request failed: " + utf8_lossy(head.error().message)));
    if (!is_success(sink.head()->status)) {
      return std::unexpected(batch_status_failure(
          "HTTP " + std::to_string(sink.head()->status) + " on download of " + op.filename,
          head ? std::string_view(sink.kept()) : std::string_view()));
    }
    if (!head) return std::unexpected(plain_failure("download stream error: " + utf8_lossy(head.error().message)));
    if (auto st = file->flush(); !st) return std::unexpected(plain_failure("flush error: " + st.error().message));
    if (auto st = file->commit(); !st) {
      return std::unexpected(plain_failure("create " + op.filename + " failed: " + st.error().message));
    }
    counters_.bytes_transferred = base + sink.written();
    ++counters_.files_copied;
    return {};
  }

  const S3CopyArgs& args_;
  platform::shell::AppHandle& app_;
  const common::CancelToken& token_;
  common::HttpClient& client_;
  CopyCounters counters_;
};

Outcome<CopyCounters> copy_work(const S3CopyArgs& args, platform::shell::AppHandle& app,
                                const common::CancelToken& token) {
  auto client = build_transfer_client();
  if (!client) return std::unexpected(client.error());
  return CopyWork(args, app, token, *client).run();
}

}  // namespace

void run_copy_job(S3CopyArgs args, platform::shell::AppHandle& app, common::CancelToken token) {
  run_to_completion(app, args.result_path, "copy:done", "copy failed", [&] {
    wait_for_page(app);
    const Outcome<CopyCounters> outcome = token.is_cancelled()
                                              ? Outcome<CopyCounters>(std::unexpected(cancelled_failure()))
                                              : copy_work(args, app, token);
    if (!outcome) return failure_document(outcome.error(), "copy failed");
    Json document = Json::object();
    document["ok"] = true;
    document["files_copied"] = outcome->files_copied;
    document["bytes_transferred"] = outcome->bytes_transferred;
    return document;
  });
}

}  // namespace tolvo::helper::transfer
