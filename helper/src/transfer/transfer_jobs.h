// The S3 transfer jobs of tolvo-helper: one upload, one download, a batch
// copy between local files and objects, a batch clone or move of objects.
//
// Every request is the caller's: URL and headers exactly as the FileMaker
// plug-in prepared them; the helper signs nothing and adds only the length of
// the bodies it sends. Each runner runs the whole job on the calling thread
// inside the job frame: it waits for the page, transfers (abandoning the
// request as soon as the context's token fires), and ends through the frame:
// the result document at the record's "result_path", the done event, the
// linger and the exit.
#pragma once

#include "helper/src/jobs/job_frame.h"
#include "helper/src/records/records.h"

namespace tolvo::helper::transfer {

// PUT of one local file; "upload:progress" per 4096-byte chunk, "upload:done".
void run_upload_job(records::S3UploadArgs args, jobs::JobContext& context);

// GET into one local file; "upload:progress" per received chunk, "upload:done".
void run_download_job(records::S3DownloadArgs args, jobs::JobContext& context);

// Uploads and downloads in list order; "copy:progress", "copy:done".
void run_copy_job(records::S3CopyArgs args, jobs::JobContext& context);

// Server-side and streamed copies in list order, then for a move the
// confirmation through the context's dialogs (unless silent) and the source
// deletions; "copy:progress", "copy:done".
void run_clone_job(records::S3CloneArgs args, jobs::JobContext& context);

// The four kinds for the start-up hook: each runner with its failure ending,
// the result document {"details": {"message"}, "message", "ok": false}.
[[nodiscard]] jobs::Job<records::S3UploadArgs> upload_job();
[[nodiscard]] jobs::Job<records::S3DownloadArgs> download_job();
[[nodiscard]] jobs::Job<records::S3CopyArgs> copy_job();
[[nodiscard]] jobs::Job<records::S3CloneArgs> clone_job();

}  // namespace tolvo::helper::transfer
