// Sends the parts of an open multipart upload, up to kPartsAtOnce at a time
// over the storage agent's pool, each read straight from the file by offset
// (PartReader) and held to its digest from the first pass.
//
// Threads: the caller's thread starts the senders, makes every progress
// report itself (so reports never overlap and never go back) and returns only
// once every sender has ended. The first part that fails cancels the others:
// their bodies stop at their next read, and no further part is started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bridge/src/config/s3_config.h"
#include "bridge/src/storage/object_writes.h"
#include "bridge/src/storage/part_digests.h"
#include "bridge/src/storage/progress_reader.h"
#include "common/result.h"

namespace tolvo::bridge::storage {

inline constexpr std::size_t kPartsAtOnce = 4;

struct PartsToSend {
  const config::S3Config* config = nullptr;
  std::string_view key;
  std::string_view upload_id;
  int fd = -1;                           // the file, read by offset only
  const FileDigests* digests = nullptr;  // its first pass: the size and a digest per part
  std::size_t part_bytes = kPartBytes;   // as in that pass
  common::Error changed;                 // the failure when the file is not what the pass saw
};

// The parts, numbered from 1, in part order. Progress: (bytes handed to the
// connection by all parts, the file's size) at most once per
// kProgressStepBytes, from the caller's thread. After the last part the file
// must end where the first pass ended, or `changed` is answered. Failures: the
// first part's failure as s3_upload_part words it, `changed`, or "read local
// file chunk failed: " and the cause. Throws std::system_error when no thread
// can be started (after cancelling and joining those already running).
[[nodiscard]] common::Result<std::vector<CompletedPart>> send_parts(const PartsToSend& upload,
                                                                    const ProgressSink& progress);

}  // namespace tolvo::bridge::storage
