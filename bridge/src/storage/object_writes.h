// The storage calls that change the bucket: one-request uploads, the calls of
// a multipart upload, server-side copies and deletes. Keys are used as given
// (callers normalise them); empty keys are refused before any request;
// nothing is retried.
//
// A success status counts only when its body agrees: an <Error> document
// after a 2xx (the storage may find a failure after it has sent its status)
// fails a PUT, a part, a completion or a DELETE, and a copy must answer with
// a <CopyObjectResult>. Such a failure reads like a status failure:
// "<action> failed (<status>): <trimmed body>".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/src/config/s3_config.h"
#include "bridge/src/http/signed_request.h"
#include "bridge/src/sigv4/signer.h"
#include "bridge/src/storage/progress_reader.h"
#include "common/http_client.h"

namespace tolvo::bridge::storage {

// The entity tag of an object a write stored, as the write's answer names it
// (normalised as normalize_etag does); nothing when the answer names none.
using StoredTag = std::optional<std::string>;

// PUT of the whole body; "content-type" replaces an extra header of that
// name. Reports (0, n) before sending and (n, n) after success. Answers the
// tag of the object stored (its "etag" header).
[[nodiscard]] common::Result<StoredTag> s3_put_object_exact(const config::S3Config& config, std::string_view key,
                                                            std::string_view body, std::string_view content_type,
                                                            const ProgressSink& progress,
                                                            const sigv4::HeaderMap& extra_headers);

// Starts a multipart upload and returns its identifier; extra headers
// replace "content-type" when they name it.
[[nodiscard]] common::Result<std::string> s3_initiate_multipart(const config::S3Config& config, std::string_view key,
                                                                std::string_view content_type,
                                                                const sigv4::HeaderMap& extra_headers);

struct CompletedPart {
  std::uint32_t number = 0;  // from 1
  std::string etag;          // without quotes
};

// The completion document, parts in the order given.
[[nodiscard]] std::string completion_document(const std::vector<CompletedPart>& parts);

// Sends one part (numbered from 1) whose body `body` yields exactly `length`
// bytes with the digest `payload_sha256_hex`, and returns its entity tag
// without quotes. A body that fails stops the request at once; the failure
// then reads as a transport failure of the part, and the caller that knows
// why may answer that cause instead. `cancel` abandons the request wherever
// it stands.
[[nodiscard]] common::Result<std::string> s3_upload_part(const config::S3Config& config, std::string_view key,
                                                         std::string_view upload_id, std::uint32_t number,
                                                         std::string_view payload_sha256_hex, std::uint64_t length,
                                                         common::BodyReader body,
                                                         const common::CancelToken* cancel = nullptr);

// How long the answer to a completion may keep silent: the storage assembles
// the object before it answers, in a time that grows with its parts, so a
// wait fit for one request would give up on large uploads that succeed.
struct CompletionWait {
  std::chrono::milliseconds base{120'000};
  std::chrono::milliseconds per_part{2'000};
};
[[nodiscard]] std::chrono::milliseconds completion_read_timeout(std::size_t parts, const CompletionWait& wait);
// Process-wide; a test shortens it. Thread-safe.
void set_completion_wait(const CompletionWait& wait);
[[nodiscard]] CompletionWait completion_wait();

// Sent on a connection of its own whose read time-out is
// completion_read_timeout() of the parts; otherwise as every request.
// Answers the tag of the object assembled (the answer's "ETag" element).
[[nodiscard]] common::Result<StoredTag> s3_complete_multipart(const config::S3Config& config, std::string_view key,
                                                              std::string_view upload_id,
                                                              const std::vector<CompletedPart>& parts);

// Best effort: the outcome is discarded.
void s3_abort_multipart(const config::S3Config& config, std::string_view key, std::string_view upload_id);

// Server-side copy with no metadata directive. Only a <CopyObjectResult>
// confirms it: after anything else (an empty body, a 204, a foreign page) the
// copy is not known to exist, and a move must not go on to delete its source.
[[nodiscard]] common::Status s3_copy_object_exact(const config::S3Config& config, std::string_view source_key,
                                                  std::string_view destination_key);

// Normalises an item path or key, then deletes it; the root is refused.
[[nodiscard]] common::Status s3_delete_object(const config::S3Config& config, std::string_view raw_key);

// Deletes exactly this key; a 404 is the not-found kind.
[[nodiscard]] common::Status s3_delete_object_exact(const config::S3Config& config, std::string_view key);

// The local name of an answer's root element; none when the body holds no
// element (empty, not XML).
[[nodiscard]] std::optional<std::string> xml_root_name(std::string_view body);

}  // namespace tolvo::bridge::storage
