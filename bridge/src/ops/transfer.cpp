#include "bridge/src/ops/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge/src/cache/hydrated_cache.h"
#include "bridge/src/cache/metadata_store.h"
#include "bridge/src/config/container_paths.h"
#include "bridge/src/config/s3_config.h"
#include "bridge/src/ffi/progress.h"
#include "bridge/src/http/signed_request.h"
#include "bridge/src/items/item_path.h"
#include "bridge/src/metadata/upload_headers.h"
#include "bridge/src/storage/multipart_parts.h"
#include "bridge/src/storage/object_metadata.h"
#include "bridge/src/storage/object_writes.h"
#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/hashing.h"
#include "common/system_error.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace tolvo::bridge::ops {
namespace {

namespace fs = std::filesystem;
using common::Code;

std::unexpected<common::Error> fail(std::string_view prefix, const std::string& cause) {
  return core::general(Code::kUnavailable, std::string(prefix) + cause);
}

storage::ProgressSink sink_for(const std::optional<std::string>& token) {
  if (!token || token->empty()) return {};
  return [token](std::uint64_t done, std::uint64_t total) { ffi::report_progress(token, done, total); };
}

fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Prefix by whole components.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing "/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The temporary file of one download, beside its destination and named after
// it: created exclusively, removed unless it was renamed into place.
common::Result<common::SiblingTempFile> create_download_temp(const fs::path& destination) {
  static std::atomic<std::uint64_t> next_call{0};
  const fs::path folder = destination.parent_path();
  const std::string name = destination.filename().native();
  const std::size_t longest = common::max_name_length(folder.empty() ? fs::path(".") : folder);
  auto made = common::SiblingTempFile::create_named(
      [&] { return folder / download_temp_name(name, next_call++, longest); }, 0666);
  if (!made) return fail("create temporary download file failed: ", made.error().message);
  return made;
}

// The object's own digest, when it carries this system's upload metadata.
std::optional<std::string> own_sha256(const items::ItemMeta& item) {
  const auto it = item.metadata.find("sha256");
  if (it == item.metadata.end()) return std::nullopt;
  std::string hex = common::ascii_lower(common::trim_unicode_whitespace(it->second));
  if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return hex;
}

std::string tag_text(const std::optional<std::string>& tag) { return tag ? "\"" + *tag + "\"" : "none"; }

std::unexpected<common::Error> refused(const std::string& why) {
  return core::general(Code::kDataLoss, "download object failed: " + why);
}

// The GET of the object the HEAD described (`expected`) into a temporary file
// beside the destination, renamed into place once complete; returns the
// bytes written. Only the whole of that object is placed: a 200 whose tag is
// the HEAD's, whose declared and received lengths are the HEAD's size, and
// whose bytes match the object's own SHA-256 where it carries one. Anything
// else fails before the destination or the cache is touched; `changed` tells
// that the answer was of another version of the object.
common::Result<std::uint64_t> s3_download_object_to_path(const config::S3Config& config, std::string_view raw_path,
                                                         const fs::path& destination, const items::ItemMeta& expected,
                                                         const storage::ProgressSink& progress, bool& changed) {
  auto path = items::normalize_virtual_path(raw_path);
  if (!path) return std::unexpected(path.error());
  if (path->empty()) return core::general(Code::kInvalidArgument, "download key cannot be empty");
  std::error_code ec;
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
  if (ec) return fail("create destination directory failed: ", ec.message());

  const std::uint64_t total = expected.size;
  const std::optional<std::string> wanted_digest = own_sha256(expected);
  std::optional<common::Sha256Stream> digest;
  if (wanted_digest) digest.emplace();
  auto check = [&](const common::HttpResponseHead& head) -> common::Status {
    if (head.status != 200) {
      return refused("answered " + std::to_string(head.status) + ", not 200 with the whole object");
    }
    std::optional<std::string> tag;
    if (auto raw = head.header("etag")) tag = storage::normalize_etag(*raw);
    if (tag != expected.etag) {
      changed = true;
      return refused("the object changed while it was downloaded (ETag " + tag_text(expected.etag) + ", then " +
                     tag_text(tag) + ")");
    }
    if (head.content_length && *head.content_length != total) {
      return refused("the answer declares " + std::to_string(*head.content_length) + " bytes, the object has " +
                     std::to_string(total));
    }
    return {};
  };

  std::optional<common::SiblingTempFile> temp;
  std::uint64_t done = 0;
  auto start = [&]() -> common::Status {
    auto made = create_download_temp(destination);
    if (!made) return std::unexpected(made.error());
    temp.emplace(std::move(*made));
    if (progress) progress(0, total);
    return {};
  };
  auto sink = [&](std::span<const char> piece) -> common::Status {
    if (piece.size() > total - done) {
      return refused("the answer brings more than the object's " + std::to_string(total) + " bytes");
    }
    if (!temp) {
      if (auto st = start(); !st) return st;
    }
    if (auto st = temp->write({piece.data(), piece.size()}); !st) {
      return fail("write temporary file failed: ", st.error().message);
    }
    if (digest) digest->update({piece.data(), piece.size()});
    done += piece.size();
    if (progress) progress(done, total);
    return {};
  };
  auto answer = http::execute_signed_get(config, sigv4::s3_object_path(*path), check, sink);
  if (!answer) {
    if (answer.error().kind == http::RequestError::Kind::kStatus && answer.error().status == 404) {
      return core::not_found("object not found: " + *path);
    }
    return std::unexpected(http::describe_request_error(answer.error(), "download object"));
  }
  if (answer->body_error) {
    if (answer->sink_failed) return core::general(Code::kUnavailable, *answer->body_error);
    return fail("read S3 body failed: ", *answer->body_error);
  }
  if (done != total) {
    return refused("received " + std::to_string(done) + " bytes, the object has " + std::to_string(total));
  }
  if (digest && common::to_hex(digest->finish()) != *wanted_digest) {
    return refused("the bytes received do not match the object's SHA-256 (x-amz-meta-sha256)");
  }
  if (!temp) {
    if (auto st = start(); !st) return std::unexpected(st.error());
  }
  // Closed first: a late write error is the write's, not the rename's.
  if (auto st = temp->close(); !st) return fail("write temporary file failed: ", st.error().message);
  if (auto st = temp->place(destination); !st) return fail("finalize downloaded file failed: ", st.error().message);

  // The destination is complete, yet a downloaded copy whose path or folder
  // cannot be formed is answered; a copy that fails is not.
  auto copy = cache::hydrated_path_for_key(*path);
  if (!copy) return std::unexpected(copy.error());
  if (!fs::equivalent(*copy, destination, ec)) {
    ec.clear();
    fs::create_directories(copy->parent_path(), ec);
    if (ec) return fail("create hydrated cache directory failed: ", ec.message());
    (void)common::copy_file_atomic(destination, *copy, cache::kUserFileCopy);
  }
  if (progress) progress(std::max(done, total), total);
  return done;
}

// What an upload stored: the object's tag as the storage answered the write,
// and what was sent with it.
struct Written {
  storage::StoredTag etag;
  std::string sha256_hex;  // of the bytes sent
  std::uint64_t size = 0;
  std::string content_type;
  sigv4::HeaderMap headers;  // the metadata headers sent
};

// The file is read once and sent from memory, so the digest it carries is
// that of exactly the bytes sent, whatever happens to the file meanwhile.
// The copy for the cache is written from the same bytes.
common::Result<Written> put_single(const config::S3Config& config, const std::string& key, const fs::path& local,
                                   std::string_view content_type, const storage::ProgressSink& progress,
                                   const std::optional<fs::path>& copy_to,
                                   std::optional<common::SiblingTempFile>& sent_copy) {
  auto bytes = common::read_file(local);
  if (!bytes) return fail("read local file failed: ", bytes.error().message);
  Written written;
  written.sha256_hex = common::sha256_hex(*bytes);
  written.size = bytes->size();
  written.content_type = std::string(content_type);
  written.headers = metadata::build_upload_metadata_headers(local, written.sha256_hex);
  auto stored = storage::s3_put_object_exact(config, key, *bytes, content_type, progress, written.headers);
  if (!stored) return std::unexpected(stored.error());
  written.etag = std::move(*stored);
  if (copy_to) {
    auto temp = common::create_copy_temp(*copy_to, cache::kUserFileCopy);
    if (temp && temp->write(*bytes)) sent_copy.emplace(std::move(*temp));
  }
  return written;
}

// The downloaded copy of a file sent in parts, made on a thread of its own
// while the parts are on the wire. It is kept only when it holds the bytes
// that the first pass hashed, which are the bytes sent: a file changed after
// its parts went must not be cached under the stored object's tag.
class CopyAhead {
 public:
  CopyAhead(const fs::path& local, const fs::path& copy_to, std::string sha256_hex)
      : thread_([this, local, copy_to, expected = std::move(sha256_hex)] {
          try {
            if (auto made = make(local, copy_to, expected)) copy_.emplace(std::move(*made));
          } catch (const std::exception&) {
            copy_.reset();  // no memory for the copy: the upload leaves none
          }
        }) {}
  CopyAhead(const CopyAhead&) = delete;
  CopyAhead& operator=(const CopyAhead&) = delete;
  // A failed upload does not wait for the whole copy.
  ~CopyAhead() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the copy; nothing when it could not be made or differs.
  [[nodiscard]] std::optional<common::SiblingTempFile> take() {
    thread_.join();
    return std::move(copy_);
  }

 private:
  std::optional<common::SiblingTempFile> make(const fs::path& local, const fs::path& copy_to,
                                              const std::string& expected) const {
    common::UniqueFd in(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return std::nullopt;
    auto temp = common::create_copy_temp(copy_to, cache::kUserFileCopy);
    if (!temp) return std::nullopt;
    common::Sha256Stream digest;
    std::string buffer(1024u * 1024u, '\0');
    while (!stop_) {
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) {
        if (common::to_hex(digest.finish()) != expected) return std::nullopt;
        return std::move(*temp);
      }
      const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
      digest.update(got);
      if (!temp->write(got)) return std::nullopt;
    }
    return std::nullopt;
  }

  std::atomic<bool> stop_{false};
  std::optional<common::SiblingTempFile> copy_;
  std::thread thread_;  // last: started once the rest is made, joined before it goes
};

// An upload in parts is held to the file it announced: the size and digest
// sent with the initiation are those of the first pass, and every part is
// held to what that pass saw, or the object would be a mix of two versions
// of the file stored under the first one's digest.
common::Error changed_during_upload(const fs::path& local) {
  return {Code::kFailedPrecondition, "local file changed during upload: " + local.string()};
}

common::Result<Written> put_multipart(const config::S3Config& config, const std::string& key, const fs::path& local,
                                      std::uint64_t size, std::string_view content_type,
                                      const storage::ProgressSink& progress, const std::optional<fs::path>& copy_to,
                                      std::optional<common::SiblingTempFile>& sent_copy) {
  common::UniqueFd hashed(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!hashed.valid()) return fail("open local file for hashing failed: ", common::error_from_errno(errno).message);
  auto digests = storage::digest_file_parts(hashed.get());
  if (!digests) return fail("hash local file failed: ", digests.error().message);
  hashed.reset();
  if (digests->bytes != size) return std::unexpected(changed_during_upload(local));
  std::optional<CopyAhead> copy_ahead;
  if (copy_to) {
    try {
      copy_ahead.emplace(local, *copy_to, digests->sha256_hex);
    } catch (const std::system_error&) {
      // No thread to spare: the upload goes on and leaves no copy.
    }
  }
  Written written;
  written.sha256_hex = digests->sha256_hex;
  written.size = size;
  written.content_type = std::string(content_type);
  written.headers = metadata::build_upload_metadata_headers(local, written.sha256_hex);
  auto upload_id = storage::s3_initiate_multipart(config, key, content_type, written.headers);
  if (!upload_id) return std::unexpected(upload_id.error());

  // Once the upload is open, every way out but a completed upload aborts it,
  // so no parts stay stored (and billed) behind a failure.
  auto abort_with = [&](common::Error e) -> std::unexpected<common::Error> {
    storage::s3_abort_multipart(config, key, *upload_id);
    return std::unexpected(std::move(e));
  };
  try {
    // Opened again by name, as the file is now: one replaced since the first
    // pass no longer matches it.
    common::UniqueFd file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
      return abort_with({Code::kUnavailable,
                         "open local file for multipart upload failed: " + common::error_from_errno(errno).message});
    }
    auto parts = storage::send_parts({.config = &config,
                                      .key = key,
                                      .upload_id = *upload_id,
                                      .fd = file.get(),
                                      .digests = &*digests,
                                      .changed = changed_during_upload(local)},
                                     progress);
    if (!parts) return abort_with(parts.error());
    if (progress) progress(size, size);
    auto stored = storage::s3_complete_multipart(config, key, *upload_id, *parts);
    if (!stored) return abort_with(stored.error());
    written.etag = std::move(*stored);
    if (auto copy = copy_ahead ? copy_ahead->take() : std::nullopt) sent_copy.emplace(std::move(*copy));
  } catch (...) {
    storage::s3_abort_multipart(config, key, *upload_id);
    throw;
  }
  return written;
}

// `copy_to`, when given, is where the downloaded copy will go; `sent_copy`
// then receives a copy of exactly what was sent, ready to be placed there.
common::Result<Written> s3_upload_object(const config::S3Config& config, std::string_view raw_path,
                                         const fs::path& local, const storage::ProgressSink& progress,
                                         const std::optional<fs::path>& copy_to,
                                         std::optional<common::SiblingTempFile>& sent_copy) {
  auto path = items::normalize_virtual_path(raw_path);
  if (!path) return std::unexpected(path.error());
  if (path->empty()) return core::general(Code::kInvalidArgument, "upload key cannot be empty");
  std::error_code ec;
  const fs::file_status status = fs::status(local, ec);
  if (ec) return fail("read local file metadata failed: ", ec.message());
  if (!fs::is_regular_file(status)) {
    return core::general(Code::kInvalidArgument, "upload source path is not a regular file");
  }
  const std::uint64_t size = fs::file_size(local, ec);
  if (ec) return fail("read local file metadata failed: ", ec.message());
  const std::string_view content_type = content_type_for(local.filename().native());
  if (progress) progress(0, size);
  if (size <= kMultipartThreshold) return put_single(config, *path, local, content_type, progress, copy_to, sent_copy);
  return put_multipart(config, *path, local, size, content_type, progress, copy_to, sent_copy);
}

// Where an upload's downloaded copy goes, found once before the upload;
// nothing when that path cannot be formed.
struct CopyTarget {
  fs::path path;
  bool is_the_file_sent = false;  // nothing to copy: the file is already there
};

std::optional<CopyTarget> copy_target(const std::string& path, const fs::path& local) {
  auto copy = cache::hydrated_path_for_key(path);
  if (!copy) return std::nullopt;
  std::error_code ec;
  const bool same = fs::equivalent(*copy, local, ec);
  return CopyTarget{std::move(*copy), same};
}

// The metadata an upload sent, as a HEAD would name it.
std::map<std::string, std::string> sent_metadata(const sigv4::HeaderMap& headers) {
  constexpr std::string_view kMeta = "x-amz-meta-";
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    const std::string lower = common::ascii_lower(name);
    if (lower.starts_with(kMeta)) out.emplace(lower.substr(kMeta.size()), value);
  }
  return out;
}

// After an upload: the item's rows are forgotten, what was sent becomes the
// downloaded copy under the tag the write answered, and the item written is
// answered. The HEAD afterwards may already see another client's version:
// its tag, size and time are then not what was written, and neither the
// copy nor the answer takes them. Nothing here can fail the upload.
items::ItemMeta refresh_caches_after_upload(const config::S3Config& config, const std::string& path,
                                            const Written& written, const std::optional<CopyTarget>& target,
                                            std::optional<common::SiblingTempFile> sent_copy) {
  auto head = storage::parse_head_object(config, path);
  // Without a tag from the write, the digest it sent tells whether the object
  // is still the one written.
  const bool ours =
      head && (written.etag ? head->etag == written.etag
                            : head->metadata.count("sha256") != 0 && head->metadata.at("sha256") == written.sha256_hex);
  items::ItemMeta item;
  if (ours) {
    item = std::move(*head);
  } else {
    item = items::build_item(path, written.size, false, written.etag, static_cast<std::uint64_t>(common::now_secs()));
    item.content_type = written.content_type;
    item.metadata = sent_metadata(written.headers);
  }
  auto db = cache::open_cache_db_best_effort();
  if (!db) {
    cache::apply_local_runtime_state(item, nullptr);
    return item;
  }
  (void)cache::remove_item_from_cache(*db, path);
  (void)cache::invalidate_parent_dir(*db, path);
  // A copy recorded without knowing the tag it was written under could be
  // served as another client's version: none is recorded then.
  if (target && (written.etag || ours)) {
    const bool copied = target->is_the_file_sent || (sent_copy && sent_copy->place(target->path).has_value());
    if (copied) {
      (void)cache::record_hydrated_copy(*db, path, target->path, item.etag,
                                        static_cast<std::int64_t>(item.modified_time));
    }
  }
  (void)cache::evict_hydrated_cache_if_needed(*db, config.max_cache_bytes, path);
  cache::apply_local_runtime_state(item, &*db);
  return item;
}

// The item path, the local file and the configuration, checked in the order
// both transfers answer their faults.
struct TransferArguments {
  std::string path;
  fs::path local;
  config::S3Config config;
};

common::Result<TransferArguments> transfer_arguments(std::string_view raw_key, std::string_view raw_local_path) {
  auto path = items::normalize_virtual_path(raw_key);
  if (!path) return std::unexpected(path.error());
  const std::string_view local_text = common::trim_unicode_whitespace(raw_local_path);
  if (local_text.empty()) return core::general(Code::kInvalidArgument, "local_path cannot be empty");
  auto config = config::load_s3_config();
  if (!config) return std::unexpected(config.error());
  return TransferArguments{std::move(*path), fs::path(std::string(local_text)), std::move(*config)};
}

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || !common::is_valid_utf8(file_name)) {
    return "application/octet-stream";
  }
  const std::string ext = common::ascii_lower(file_name.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},       {"png", "image/png"},
      {"gif", "image/gif"},        {"bmp", "image/bmp"},         {"pdf", "application/pdf"},
      {"txt", "text/plain"},       {"csv", "text/csv"},          {"json", "application/json"},
      {"mov", "video/quicktime"},  {"mp4", "video/mp4"},         {"m4v", "video/x-m4v"},
      {"mp3", "audio/mpeg"},       {"wav", "audio/wav"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

std::string download_temp_name(std::string_view destination_name, std::uint64_t call_number,
                               std::size_t max_name_length) {
  const std::size_t dot = destination_name.rfind('.');
  const std::string_view stem =
      dot == std::string_view::npos || dot == 0 ? destination_name : destination_name.substr(0, dot);
  const std::string suffix = "." + std::to_string(::getpid()) + "-" + std::to_string(call_number) + ".part";
  if (stem.size() + suffix.size() > max_name_length) return suffix;
  return std::string(stem) + suffix;
}

common::Status download_object_op(std::string_view raw_key, std::string_view raw_local_path,
                                  const std::optional<std::string>& progress_token) {
  auto args = transfer_arguments(raw_key, raw_local_path);
  if (!args) return std::unexpected(args.error());
  const std::string* path = &args->path;
  const fs::path& destination = args->local;
  const config::S3Config* config = &args->config;
  const storage::ProgressSink progress = sink_for(progress_token);

  auto db = cache::open_cache_db_best_effort();
  bool cache_may_serve = true;
  if (auto root = config::file_provider_storage_root()) {
    cache_may_serve = !lies_inside(canonical_or_given(destination), canonical_or_given(*root));
  }
  // An object replaced between its HEAD and its GET is looked at once more
  // from a new HEAD; replaced again, the download fails.
  for (int attempt = 1;; ++attempt) {
    auto head = storage::parse_head_object(*config, *path);
    if (cache_may_serve && db) {
      if (head) {
        auto copied = cache::copy_hydrated_cache_to_local(*db, *path, destination, &*head);
        if (!copied) return std::unexpected(copied.error());
        if (*copied) {
          if (progress) progress(head->size, head->size);
          return {};
        }
      } else if (core::is_not_found(head.error())) {
        return std::unexpected(head.error());
      } else {
        auto copied = cache::copy_hydrated_cache_to_local(*db, *path, destination, nullptr);
        if (!copied) return std::unexpected(copied.error());
        if (*copied) {
          if (progress) progress(1, 1);
          return {};
        }
        return std::unexpected(head.error());
      }
    }
    if (!head) return std::unexpected(head.error());

    bool changed = false;
    auto done = s3_download_object_to_path(*config, *path, destination, *head, progress, changed);
    if (!done) {
      if (changed && attempt == 1) continue;
      return std::unexpected(done.error());
    }
    if (db) {
      (void)cache::record_hydrated_copy(*db, *path, destination, head->etag,
                                        static_cast<std::int64_t>(head->modified_time));
      (void)cache::evict_hydrated_cache_if_needed(*db, config->max_cache_bytes, *path);
      (void)cache::invalidate_parent_dir(*db, *path);
    }
    return {};
  }
}

common::Result<items::ItemMeta> upload_object_op(std::string_view raw_local_path, std::string_view raw_key,
                                                 const std::optional<std::string>& progress_token) {
  auto args = transfer_arguments(raw_key, raw_local_path);
  if (!args) return std::unexpected(args.error());
  const std::optional<CopyTarget> target = copy_target(args->path, args->local);
  std::optional<fs::path> copy_to;
  if (target && !target->is_the_file_sent) copy_to = target->path;
  std::optional<common::SiblingTempFile> sent_copy;
  auto written = s3_upload_object(args->config, args->path, args->local, sink_for(progress_token), copy_to, sent_copy);
  if (!written) return std::unexpected(written.error());
  return refresh_caches_after_upload(args->config, args->path, *written, target, std::move(sent_copy));
}

common::Status evict_object_op(std::string_view raw_path) {
  auto path = items::normalize_virtual_path(raw_path);
  if (!path) return std::unexpected(path.error());
  if (path->empty()) return core::general(Code::kInvalidArgument, "cannot evict the root container");
  if (auto st = cache::remove_hydrated_cache_file(*path); !st) return st;
  if (auto db = cache::open_cache_db_best_effort()) (void)cache::remove_hydrated_entry(*db, *path);
  return {};
}

}  // namespace tolvo::bridge::ops
