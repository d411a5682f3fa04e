// The S3 transfer jobs of tolvo-helper: one upload, one download, a batch
// copy between local files and objects, a batch clone or move of objects.
//
// Every request is the caller's: URL and headers exactly as the FileMaker
// plug-in prepared them; the helper signs nothing and adds only the length of
// the bodies it sends. Each entry point runs the whole job on the calling
// thread: it waits 1 s for the page, transfers (abandoning the request as
// soon as `token` fires), writes the result document to the record's
// "result_path", sends the done event, waits 600 ms (success) or 3000 ms
// (otherwise) through app.sleep_for, calls app.exit(0) and returns. Nothing
// escapes as an exception.
#pragma once

#include "common/cancel_token.h"
#include "helper/src/records/records.h"
#include "platform/dialogs/dialogs.h"
#include "platform/shell/app_handle.h"

namespace tolvo::helper::transfer {

// PUT of one local file; "upload:progress" per 4096-byte chunk, "upload:done".
void run_upload_job(records::S3UploadArgs args, platform::shell::AppHandle& app, common::CancelToken token);

// GET into one local file; "upload:progress" per received chunk, "upload:done".
void run_download_job(records::S3DownloadArgs args, platform::shell::AppHandle& app, common::CancelToken token);

// Uploads and downloads in list order; "copy:progress", "copy:done".
void run_copy_job(records::S3CopyArgs args, platform::shell::AppHandle& app, common::CancelToken token);

// Server-side and streamed copies in list order, then for a move the
// confirmation through `dialogs` (unless silent) and the source deletions;
// "copy:progress", "copy:done".
void run_clone_job(records::S3CloneArgs args, platform::shell::AppHandle& app, common::CancelToken token,
                   platform::dialogs::Dialogs& dialogs);

}  // namespace tolvo::helper::transfer
