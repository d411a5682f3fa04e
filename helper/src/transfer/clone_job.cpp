// The batch clone or move: server-side copies and copies streamed through a
// private spool file, then, for a move, the confirmation and the deletion of
// the sources.
#include <unistd.h>

#include <optional>
#include <variant>

#include "helper/src/transfer/batch_run.h"
#include "helper/src/transfer/body_text.h"
#include "helper/src/transfer/exchange.h"
#include "helper/src/transfer/failures.h"
#include "helper/src/transfer/file_sink.h"
#include "helper/src/transfer/local_files.h"
#include "helper/src/transfer/transfer_jobs.h"
#include "helper/src/transfer/transfer_kind.h"
#include "helper/src/transfer/xml_root.h"
#include "platform/system/system.h"

namespace tolvo::helper::transfer {
namespace {

using records::S3CloneArgs;
using records::S3CloneOp;
using records::S3CloneServer;
using records::S3CloneStream;
using records::S3DeleteOp;

using common::Json;

constexpr TransferKind kClone{"copy:done", "clone failed"};

// Storage can answer 200 and still report a failed copy in the body, so the
// body of a success is read: kept for the preview, its root element noted.
// Only a confirmed copy may lead to its source being deleted.
class ConfirmingSink : public common::HttpResponseHandler {
 public:
  common::Status on_head(const common::HttpResponseHead& head) override { return preview_.on_head(head); }
  common::Status on_body(std::span<const char> chunk) override {
    if (auto st = preview_.on_body(chunk); !st) return st;
    if (is_success(preview_.head()->status)) root_.feed(chunk);
    return {};
  }
  [[nodiscard]] const std::optional<common::HttpResponseHead>& head() const { return preview_.head(); }
  [[nodiscard]] const std::string& kept() const { return preview_.kept(); }
  [[nodiscard]] bool root_is(std::string_view name) const { return root_.root() == std::optional<std::string>(name); }

 private:
  PreviewSink preview_{kBatchPreviewLimit};
  XmlRootSniffer root_;
};

[[nodiscard]] Outcome<void> server_op(const S3CloneServer& op, BatchRun& run) {
  common::HttpRequest request{.method = "PUT", .url = op.url, .headers = request_headers(op.headers), .body_length = 0};
  ConfirmingSink sink;
  auto head = run.client().send(request, sink, &run.token());
  if (!head && head.error().code == common::Code::kCancelled) return std::unexpected(cancelled_failure());
  const std::string failed_copy = " on server-side copy of " + op.filename;
  if (sink.head() && !is_success(sink.head()->status)) {
    return std::unexpected(batch_status_failure(status_code_meaning(sink.head()->status),
                                                "HTTP " + std::to_string(sink.head()->status) + failed_copy,
                                                head ? std::string_view(sink.kept()) : std::string_view()));
  }
  // A success whose body could not be read is no confirmed copy.
  if (!head) {
    return std::unexpected(
        plain_failure(head.error().code, "CopyObject request failed: " + utf8_lossy(head.error().message)));
  }
  // Anything but a copy result (an <Error> document, an empty or foreign
  // body) leaves the copy unconfirmed.
  if (!sink.root_is("CopyObjectResult")) {
    return std::unexpected(batch_status_failure(common::Code::kUnavailable,
                                                "HTTP " + std::to_string(head->status) + failed_copy, sink.kept()));
  }
  ++run.counters().server_side_copies;
  ++run.counters().files_copied;
  return {};
}

[[nodiscard]] Outcome<void> stream_op(const S3CloneStream& op, BatchRun& run) {
  // Removed on every way out of this function.
  std::optional<SpoolFile> spool;
  const std::string prefix =
      "tolvo_clone_" + std::to_string(::getpid()) + "_" + std::to_string(run.counters().files_copied) + "_";
  FileSink sink({.create = [&](const common::HttpResponseHead&) -> common::Status {
                   auto created = SpoolFile::create(platform::system::temp_dir(), prefix);
                   if (!created) return std::unexpected(created.error());
                   spool.emplace(std::move(*created));
                   return {};
                 },
                 .write = [&](std::span<const char> chunk) { return spool->write(chunk); },
                 .progress =
                     [&](std::uint64_t written) {
                       run.progress(run.counters().bytes_transferred + written, {op.filename, "stream"});
                     }},
                kBatchPreviewLimit);
  common::HttpRequest get{.method = "GET", .url = op.src_url, .headers = request_headers(op.src_headers)};
  auto head = run.client().send(get, sink, &run.token());

  if (const auto& local = sink.local_error()) {
    const char* what = local->stage == FileSink::Stage::kCreate ? "tmp create failed: " : "tmp write error: ";
    return std::unexpected(plain_failure(local->error.code, what + local->error.message));
  }
  if (!head && head.error().code == common::Code::kCancelled) return std::unexpected(cancelled_failure());
  if (!sink.head()) {
    return std::unexpected(plain_failure(head.error().code, "GET request failed: " + utf8_lossy(head.error().message)));
  }
  if (!is_success(sink.head()->status)) {
    return std::unexpected(
        batch_status_failure(status_code_meaning(sink.head()->status),
                             "HTTP " + std::to_string(sink.head()->status) + " on GET of " + op.filename,
                             head ? std::string_view(sink.kept()) : std::string_view()));
  }
  if (!head) {
    return std::unexpected(plain_failure(head.error().code, "GET stream error: " + utf8_lossy(head.error().message)));
  }
  if (auto st = spool->rewind(); !st) {
    return std::unexpected(plain_failure(st.error().code, "tmp reopen failed: " + st.error().message));
  }

  // The length is what the spool holds: a declared size the source never
  // sent would make the PUT promise bytes it cannot deliver.
  const std::uint64_t written = sink.written();
  common::HttpRequest put{
      .method = "PUT", .url = op.dst_url, .headers = request_headers(op.dst_headers), .body_length = written};
  put.body = [&](std::span<char> buffer) { return spool->read(buffer); };
  ConfirmingSink put_sink;
  auto put_head = run.client().send(put, put_sink, &run.token());
  spool->remove();
  if (!put_head && put_head.error().code == common::Code::kCancelled) return std::unexpected(cancelled_failure());
  if (!put_sink.head()) {
    return std::unexpected(
        plain_failure(put_head.error().code, "PUT request failed: " + utf8_lossy(put_head.error().message)));
  }
  if (!is_success(put_sink.head()->status)) {
    return std::unexpected(
        batch_status_failure(status_code_meaning(put_sink.head()->status),
                             "HTTP " + std::to_string(put_sink.head()->status) + " on PUT of " + op.filename,
                             put_head ? std::string_view(put_sink.kept()) : std::string_view()));
  }
  // A success whose body could not be read, or that carries an <Error>
  // document, is no confirmed copy.
  if (!put_head) {
    return std::unexpected(
        plain_failure(put_head.error().code, "PUT request failed: " + utf8_lossy(put_head.error().message)));
  }
  if (put_sink.root_is("Error")) {
    return std::unexpected(batch_status_failure(
        common::Code::kUnavailable, "HTTP " + std::to_string(put_head->status) + " on PUT of " + op.filename,
        put_sink.kept()));
  }
  ++run.counters().files_copied;
  run.counters().bytes_transferred += written;
  return {};
}

// The start of an operation as its events name it.
OperationStart clone_start(const S3CloneOp& op) {
  if (const auto* server = std::get_if<S3CloneServer>(&op)) return {server->filename, "server"};
  return {std::get<S3CloneStream>(op).filename, "stream"};
}

Outcome<void> clone_op(const S3CloneOp& op, BatchRun& run) {
  if (const auto* server = std::get_if<S3CloneServer>(&op)) return server_op(*server, run);
  return stream_op(std::get<S3CloneStream>(op), run);
}

// Deletions answered 2xx, or 404 (already gone), count; anything else is
// passed over. The token is not watched: once asked, the deletions run out.
std::uint64_t delete_sources(const std::vector<S3DeleteOp>& ops) {
  auto client = build_transfer_client(kDeleteTimeout);
  if (!client) client = build_transfer_client(std::chrono::milliseconds(0));
  if (!client) return 0;
  std::uint64_t deleted = 0;
  for (const S3DeleteOp& op : ops) {
    common::HttpRequest request{.method = "DELETE", .url = op.url, .headers = request_headers(op.headers)};
    PreviewSink sink(0);
    (void)client->send(request, sink);
    if (sink.head() && (is_success(sink.head()->status) || sink.head()->status == 404)) ++deleted;
  }
  return deleted;
}

Json counters_document(const BatchCounters& c, bool ok) {
  Json document = Json::object();
  document["ok"] = ok;
  document["files_copied"] = c.files_copied;
  document["bytes_transferred"] = c.bytes_transferred;
  document["server_side_copies"] = c.server_side_copies;
  return document;
}

// The result document once the copies are over: a failure, the counters, or
// (a move) the counters after the question and the deletions.
Json clone_document(const S3CloneArgs& args, jobs::JobContext& context, const Outcome<BatchCounters>& outcome) {
  if (!outcome) return failure_document(outcome.error(), kClone.fallback);
  if (!args.delete_sources) return counters_document(*outcome, true);
  if (!args.silent) {
    const bool yes = context.dialogs().ask_yes_no(
        "Confirm Delete Sources", "Successfully copied " + std::to_string(outcome->files_copied) +
                                      " file(s). Delete the original source files? This cannot be undone.");
    if (!yes) {
      Json document = counters_document(*outcome, false);
      document["message"] = "move cancelled: source files not deleted";
      return document;
    }
  }
  Json document = counters_document(*outcome, true);
  document["sources_deleted"] = delete_sources(args.src_delete_ops);
  return document;
}

}  // namespace

void run_clone_job(S3CloneArgs args, jobs::JobContext& context) {
  jobs::wait_for_page(context);
  const Outcome<BatchCounters> outcome = run_batch(context, args.ops, args.total_expected_bytes, clone_start, clone_op);
  finish_transfer_job(context, kClone, clone_document(args, context, outcome), args.result_path);
}

jobs::Job<S3CloneArgs> clone_job() { return transfer_job<S3CloneArgs>(run_clone_job, kClone); }

}  // namespace tolvo::helper::transfer
