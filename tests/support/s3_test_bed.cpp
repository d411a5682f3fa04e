/*
 * Runs an S3 server as a Python child process and drives it over three routes. JSON control calls
 * through the service handle fault rules, the request log and object listings; plain HTTP calls
 * under /__control/s3/ handle buckets, objects and uploads; a separate python3 child computes
 * signatures. start() comes first, because the ports, CA file and credentials the other methods
 * rely on come from what the service reports when ready. Failures come back as common::Error,
 * while a JSON answer that lacks a required field throws.
 */
#include "tests/support/s3_test_bed.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "common/child_process.h"
#include "tests/support/address_lookups.h"
#include "tests/support/waiting.h"

namespace tolvo::test_support {
namespace {

using common::Code;
using common::Json;

// A missing key and a value that is not a string both give an empty string, so optional fields
// need no check by the caller.
std::string text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Turns a reply its caller has already judged a failure into an Error. For example, a 404 while
// getting media/a gives kNotFound with "get media/a: HTTP 404 " and the body, and a 403 gives
// kFailedPrecondition.
common::Error reply_error(const HttpReply& reply, std::string_view what) {
  // A transfer that failed has curl's text to report, not an answer from the server, so this is
  // settled before the status is looked at.
  if (!reply.ok()) {
    return common::Error{Code::kUnavailable, std::string(what) + ": " + reply.curl_error};
  }
  const Code code = reply.status == 404 ? Code::kNotFound : Code::kFailedPrecondition;
  return common::Error{
      code, std::string(what) + ": HTTP " + std::to_string(reply.status) + " " + reply.body};
}

// The text of the first <name> element in `xml` from `from` on, entities
// decoded; `from` moves past it. Nothing when there is none.
std::optional<std::string> next_element(std::string_view xml, std::string_view name, std::size_t& from) {
  // The closing bracket is part of the search text, so looking for "Upload" does not stop at
  // <UploadId>. A start tag with attributes is not found.
  const std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
  const auto start = xml.find(open, from);
  if (start == std::string_view::npos) return std::nullopt;
  // The first closing tag ends the element, so it must not contain another element of the same
  // name.
  const auto end = xml.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  // The position moves on success alone; a caller's loop goes forward by whole elements and ends
  // at the first miss.
  from = end + close.size();
  std::string out;
  const std::string_view raw = xml.substr(start + open.size(), end - start - open.size());
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  // One pass from left to right: i jumps over a decoded entity and its result is not read again in
  // this call, so "&amp;lt;" comes out as "&lt;".
  for (std::size_t i = 0; i < raw.size();) {
    bool decoded = false;
    for (const auto& [entity, c] : kEntities) {
      if (raw.substr(i, entity.size()) == entity) {
        out += c;
        i += entity.size();
        decoded = true;
        break;
      }
    }
    // Anything outside the table, including a numeric reference such as &#39;, is copied byte by
    // byte.
    if (!decoded) out += raw[i++];
  }
  return out;
}

// VmRSS of a process in bytes; nothing when it cannot be read.
std::optional<std::uint64_t> resident_of(const std::string& pid) {
  // If the process is gone the file does not open, the first getline fails and the result is
  // empty. A zombie has a status file without a VmRSS line and ends the same way.
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      std::istringstream fields(line.substr(6));
      std::uint64_t kib = 0;
      // The kernel gives this figure in units of 1024 bytes: "VmRSS: 2048 kB" becomes 2097152.
      if (fields >> kib) return kib * 1024;
    }
  }
  return std::nullopt;
}

// Builds one entry of the batch that sign.py reads. Optional fields left empty are omitted instead
// of being sent as "", which leaves the choice of a default to the script.
Json params_json(const SignParams& params) {
  Json out = Json::object();
  out["method"] = params.method;
  out["url"] = params.url;
  out["mode"] = params.mode == SignMode::kPresigned ? "presigned" : "headers";
  out["headers"] = params.headers;
  if (!params.payload_hash.empty()) out["payload_hash"] = params.payload_hash;
  if (!params.payload_file.empty()) out["payload_file"] = params.payload_file.string();
  out["expires"] = params.expires_seconds;
  if (!params.amz_date.empty()) out["amz_date"] = params.amz_date;
  if (!params.access_key.empty()) out["access_key"] = params.access_key;
  if (!params.secret_key.empty()) out["secret_key"] = params.secret_key;
  if (!params.region.empty()) out["region"] = params.region;
  return out;
}

}  // namespace

// Turns the options into command-line arguments, starts the script and copies what it reports into
// the bed. Empty credentials and region add no argument, so the script's own values apply, and
// those are read back below.
common::Result<S3TestBed> S3TestBed::start(const S3TestBedOptions& options) {
  // Whatever uploads through the bridge against this bed, in this process or
  // a child, keeps its address look-ups on this machine.
  keep_address_lookups_on_loopback();
  std::vector<std::string> args;
  if (options.tls) args.emplace_back("--tls");
  for (const auto& bucket : options.buckets) {
    args.emplace_back("--bucket");
    args.push_back(bucket);
  }
  // The flag is passed only when there is a bucket to create.
  if (options.create_buckets && !options.buckets.empty()) args.emplace_back("--create-buckets");
  if (!options.access_key.empty()) args.insert(args.end(), {"--access-key", options.access_key});
  if (!options.secret_key.empty()) args.insert(args.end(), {"--secret-key", options.secret_key});
  if (!options.region.empty()) args.insert(args.end(), {"--region", options.region});
  if (options.verbose) args.emplace_back("--verbose");
  if (options.moto_completion) args.emplace_back("--moto-completion");

  auto service = PythonService::start(support_file("s3bed/s3bed.py"), args, options.start_timeout);
  // No bed exists yet at this point, so the service's error goes to the caller unchanged.
  if (!service) return std::unexpected(service.error());
  S3TestBed bed;
  const Json& ready = (*service)->ready();
  bed.endpoint_ = text(ready, "endpoint");
  // value() gives the default when the field is absent, but throws when it is present with an
  // unsuitable type, unlike text().
  bed.port_ = ready.value("port", 0);
  bed.tls_ = ready.value("tls", false);
  bed.ca_file_ = text(ready, "ca_file");
  bed.access_key_ = text(ready, "access_key");
  bed.secret_key_ = text(ready, "secret_key");
  bed.region_ = text(ready, "region");
  bed.moto_endpoint_ = text(ready, "moto_endpoint");
  bed.moto_version_ = text(ready, "moto_version");
  bed.multipart_completion_ = text(ready, "multipart_completion");
  bed.pid_ = ready.value("pid", 0);
  // From here the bed owns the service, and the process lives as long as the bed or whatever the
  // bed is moved into.
  bed.service_ = std::move(*service);
  return bed;
}

// Works on bytes, not characters: "in/a b.txt" becomes "in/a%20b.txt", and a two-byte UTF-8 letter
// such as C3 A9 becomes "%C3%A9". The slash is kept, so a key's folders remain path segments.
std::string S3TestBed::encode_key(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: as a negative char, C3 would give a negative index into kHex after
  // the shift.
  for (unsigned char c : key) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first: a space is 0x20, giving '2' and then '0'.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string S3TestBed::domain() const { return "s3.localhost:" + std::to_string(port_); }

std::string S3TestBed::virtual_host_url(std::string_view bucket, std::string_view key) const {
  return scheme() + "://" + std::string(bucket) + "." + domain() + "/" + encode_key(key);
}

// endpoint_ already carries the scheme and port, so this form needs no name look-up for the
// bucket.
std::string S3TestBed::path_style_url(std::string_view bucket, std::string_view key) const {
  return endpoint_ + "/" + encode_key(bucket) + "/" + encode_key(key);
}

// A batch of one. front() is valid because sign_all() fails unless it gets as many answers as it
// had requests.
common::Result<SignedRequest> S3TestBed::sign(const SignParams& params) const {
  auto all = sign_all({params});
  if (!all) return std::unexpected(all.error());
  return std::move(all->front());
}

// Writes the requests to a file, runs one python3 child over them and reads the answers from its
// output. Starting Python is the slow part, so many requests share one start. The answers are
// matched to the requests by position, which means sign.py has to keep their order.
common::Result<std::vector<SignedRequest>> S3TestBed::sign_all(
    const std::vector<SignParams>& all_params) const {
  Json batch = Json::array();
  for (const auto& params : all_params) batch.push_back(params_json(params));
  std::string pattern = (service_->work_dir() / "sign-XXXXXX").string();
  // mkstemp replaces the X's in place and creates the file, so it needs a writable buffer, and
  // pattern holds the real path afterwards. The unique name lets calls on the same bed overlap.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return common::fail(Code::kInternal, "mkstemp " + pattern);
  ::close(fd);
  const std::filesystem::path batch_file = pattern;
  {
    std::FILE* out = std::fopen(batch_file.c_str(), "wb");
    if (out == nullptr) return common::fail(Code::kInternal, "open " + batch_file.string());
    const std::string body = common::dump_compact(batch);
    // The outcome is kept instead of returned at once, so that the file is closed either way.
    // fclose counts too, since buffered bytes may not be written until then.
    const bool written = std::fwrite(body.data(), 1, body.size(), out) == body.size();
    if (std::fclose(out) != 0 || !written) {
      return common::fail(Code::kInternal, "write " + batch_file.string());
    }
  }
  common::ProcessSpec process;
  process.argv = {"python3",
                  support_file("s3bed/sign.py").string(),
                  "--batch",
                  "--batch-file",
                  batch_file.string(),
                  "--ready-file",
                  ready_file().string()};
  auto run = common::run_and_capture(process, {.timeout = test_support::kWaitGuard});
  std::error_code ignored;
  // Removed before the outcome is examined, so a failed run leaves no batch file either. A failure
  // to remove it does not spoil the signatures and is ignored.
  std::filesystem::remove(batch_file, ignored);
  if (!run) return std::unexpected(run.error());
  // The child ran but refused the input, so its stderr becomes the message. A child that could not
  // be run is reported above with its own error.
  if (!run->status.success()) {
    return common::fail(Code::kInvalidArgument, "sign.py: " + run->err);
  }
  auto document = common::parse_json(run->out);
  // The order matters: the parse result is tested before it is dereferenced, and the type before
  // the size. Two requests with one answer are an error, not a short list.
  if (!document || !document->is_array() || document->size() != all_params.size()) {
    return common::fail(Code::kInternal, "sign.py printed " + run->out);
  }
  std::vector<SignedRequest> out;
  for (const auto& item : *document) {
    SignedRequest signed_request;
    signed_request.url = text(item, "url");
    // Each answer must have a "headers" object with string values; at() and get() throw otherwise.
    for (const auto& [name, value] : item.at("headers").items()) {
      signed_request.headers[name] = value.get<std::string>();
    }
    out.push_back(std::move(signed_request));
  }
  return out;
}

// The control call answers with a list of ids. One rule is posted here, so its id is the first.
common::Result<int> S3TestBed::add_fault(const FaultRule& rule) {
  auto reply = service_->control("POST", "/__control/faults", to_json(rule));
  if (!reply) return std::unexpected(reply.error());
  return reply->at("ids").at(0).get<int>();
}

common::Status S3TestBed::clear_faults() {
  auto reply = service_->control("DELETE", "/__control/faults");
  if (!reply) return std::unexpected(reply.error());
  return {};
}

common::Status S3TestBed::release_held() {
  auto reply = service_->control("POST", "/__control/release");
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// Copies the log into plain structs in the order the service lists it. Fields missing from an
// entry become empty strings or 0, but the "requests" list and each entry's "headers" must be
// there.
common::Result<std::vector<LoggedRequest>> S3TestBed::requests() const {
  auto reply = service_->control("GET", "/__control/log");
  if (!reply) return std::unexpected(reply.error());
  std::vector<LoggedRequest> out;
  for (const auto& item : reply->at("requests")) {
    LoggedRequest r;
    r.method = text(item, "method");
    r.host = text(item, "host");
    r.path = text(item, "path");
    r.query = text(item, "query");
    r.s3_path = text(item, "s3_path");
    r.bucket = text(item, "bucket");
    r.key = text(item, "key");
    r.auth = text(item, "auth");
    r.signature = text(item, "signature");
    r.reason = text(item, "reason");
    r.content_sha256 = text(item, "content_sha256");
    r.fault = text(item, "fault");
    r.status = item.value("status", 0);
    r.bytes_in = item.value("bytes_in", std::uint64_t{0});
    for (const auto& [name, value] : item.at("headers").items()) {
      // A header whose value is not a string is left out, where get() would throw.
      if (value.is_string()) r.headers[name] = value.get<std::string>();
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Call it after the set-up and before the step under test, so that requests() then shows what that
// step sent.
common::Status S3TestBed::clear_requests() {
  auto reply = service_->control("DELETE", "/__control/log");
  if (!reply) return std::unexpected(reply.error());
  return {};
}

common::Status S3TestBed::create_bucket(std::string_view bucket) {
  auto reply = http_call({.method = "PUT",
                          .url = endpoint_ + "/__control/s3/" + encode_key(bucket),
                          .ca_file = ca_file_});
  // Two layers can fail. An error from http_call itself is returned as it is; a reply that arrived
  // but is not ok, or has the wrong status, goes through reply_error.
  if (!reply) return std::unexpected(reply.error());
  // Success is exactly 200, so another 2xx status is reported as kFailedPrecondition.
  if (!reply->ok() || reply->status != 200) {
    return std::unexpected(reply_error(*reply, "create bucket " + std::string(bucket)));
  }
  return {};
}

// The bytes are copied with their length, so the view need not outlive the call and zero bytes
// within it are kept.
common::Status S3TestBed::put_object(std::string_view bucket, std::string_view key,
                                     std::string_view bytes,
                                     const std::map<std::string, std::string>& headers) {
  HttpCall call{.method = "PUT",
                .url = endpoint_ + "/__control/s3/" + encode_key(bucket) + "/" + encode_key(key),
                .headers = HeaderList(headers.begin(), headers.end()),
                .body = std::string(bytes),
                .ca_file = ca_file_};
  auto reply = http_call(call);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->ok() || reply->status != 200) {
    return std::unexpected(
        reply_error(*reply, "put " + std::string(bucket) + "/" + std::string(key)));
  }
  return {};
}

// Gives http_call the path instead of the contents, so the caller need not load a large file. The
// long timeout leaves room for such a transfer.
common::Status S3TestBed::put_object_file(std::string_view bucket, std::string_view key,
                                          const std::filesystem::path& file,
                                          const std::map<std::string, std::string>& headers) {
  HttpCall call{.method = "PUT",
                .url = endpoint_ + "/__control/s3/" + encode_key(bucket) + "/" + encode_key(key),
                .headers = HeaderList(headers.begin(), headers.end()),
                .body_file = file,
                .ca_file = ca_file_,
                .timeout = std::chrono::minutes(10)};
  auto reply = http_call(call);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->ok() || reply->status != 200) {
    return std::unexpected(
        reply_error(*reply, "put " + std::string(bucket) + "/" + std::string(key)));
  }
  return {};
}

// Returns the whole object in memory, so its size is bounded by what the test process can hold. No
// method is set, which leaves HttpCall's default.
common::Result<std::string> S3TestBed::get_object(std::string_view bucket,
                                                  std::string_view key) const {
  auto reply =
      http_call({.url = endpoint_ + "/__control/s3/" + encode_key(bucket) + "/" + encode_key(key),
                 .ca_file = ca_file_,
                 .timeout = std::chrono::minutes(10)});
  if (!reply) return std::unexpected(reply.error());
  if (!reply->ok() || reply->status != 200) {
    return std::unexpected(
        reply_error(*reply, "get " + std::string(bucket) + "/" + std::string(key)));
  }
  return std::move(reply->body);
}

// Builds the result from response headers alone. A header that is absent leaves its field at the
// default, so size 0 can mean an empty object or no content-length.
common::Result<ObjectInfo> S3TestBed::head_object(std::string_view bucket,
                                                  std::string_view key) const {
  auto reply =
      http_call({.method = "HEAD",
                 .url = endpoint_ + "/__control/s3/" + encode_key(bucket) + "/" + encode_key(key),
                 .ca_file = ca_file_});
  if (!reply) return std::unexpected(reply.error());
  // An answer to HEAD has no body, so the error text ends after the status number.
  if (!reply->ok() || reply->status != 200) {
    return std::unexpected(
        reply_error(*reply, "head " + std::string(bucket) + "/" + std::string(key)));
  }
  ObjectInfo info;
  // Names are compared exactly, so they have to arrive in lower case to be recognised.
  for (const auto& [name, value] : reply->headers) {
    if (name == "content-length") {
      info.size = std::stoull(value);
    } else if (name == "etag") {
      // Stored as received: quotes around the ETag, if sent, are part of the value to compare
      // with.
      info.etag = value;
    } else if (name == "content-type") {
      info.content_type = value;
    } else if (name == "last-modified") {
      info.last_modified = value;
    } else if (name.starts_with("x-amz-meta-")) {
      // The key keeps its prefix, so look up "x-amz-meta-owner" and not "owner".
      info.metadata[name] = value;
    }
  }
  return info;
}

common::Status S3TestBed::delete_object(std::string_view bucket, std::string_view key) {
  auto reply =
      http_call({.method = "DELETE",
                 .url = endpoint_ + "/__control/s3/" + encode_key(bucket) + "/" + encode_key(key),
                 .ca_file = ca_file_});
  if (!reply) return std::unexpected(reply.error());
  // The limit is 300 and not exactly 200, because S3 answers a successful delete with 204.
  if (!reply->ok() || reply->status >= 300) {
    return std::unexpected(
        reply_error(*reply, "delete " + std::string(bucket) + "/" + std::string(key)));
  }
  return {};
}

// Both values go into a query string, where encode_key also escapes the separators: the prefix
// "a&b" is sent as "a%26b" and cannot start another parameter.
common::Result<std::vector<ObjectSummary>> S3TestBed::list_objects(std::string_view bucket,
                                                                   std::string_view prefix) const {
  auto reply = service_->control(
      "GET", "/__control/objects?bucket=" + encode_key(bucket) + "&prefix=" + encode_key(prefix));
  if (!reply) return std::unexpected(reply.error());
  std::vector<ObjectSummary> out;
  for (const auto& item : reply->at("objects")) {
    out.push_back({text(item, "key"), item.value("size", std::uint64_t{0}), text(item, "etag")});
  }
  return out;
}

// This answer is S3's XML, not the JSON of the control calls, hence the use of next_element.
common::Result<std::vector<UploadSummary>> S3TestBed::list_uploads(std::string_view bucket) const {
  // moto lists every upload in one answer (no paging).
  auto reply = http_call({.url = endpoint_ + "/__control/s3/" + encode_key(bucket) + "?uploads", .ca_file = ca_file_});
  if (!reply) return std::unexpected(reply.error());
  if (!reply->ok() || reply->status != 200) {
    return std::unexpected(reply_error(*reply, "list uploads in " + std::string(bucket)));
  }
  std::vector<UploadSummary> out;
  std::size_t at = 0;
  // Each upload's text is cut out before its fields are read, so an upload without an id cannot
  // pick up the id of the next one.
  while (auto upload = next_element(reply->body, "Upload", at)) {
    // Each field is searched from the start with its own position, so the order of Key and
    // UploadId does not matter. A missing one becomes an empty string.
    std::size_t inner = 0, inner_id = 0;
    out.push_back(
        {next_element(*upload, "Key", inner).value_or(""), next_element(*upload, "UploadId", inner_id).value_or("")});
  }
  return out;
}

common::Status S3TestBed::abort_upload(std::string_view bucket, const UploadSummary& upload) {
  auto reply = http_call({.method = "DELETE",
                          .url = endpoint_ + "/__control/s3/" + encode_key(bucket) + "/" + encode_key(upload.key) +
                                 "?uploadId=" + encode_key(upload.upload_id),
                          .ca_file = ca_file_});
  if (!reply) return std::unexpected(reply.error());
  // 204 and 404 both count as done, so clean-up can be repeated. With 404 let through here, an
  // HTTP refusal from this method has the code kFailedPrecondition.
  if (!reply->ok() || (reply->status >= 300 && reply->status != 404)) {
    return std::unexpected(reply_error(*reply, "abort the upload of " + std::string(bucket) + "/" + upload.key));
  }
  return {};
}

// Adds the front's memory to that of its direct children; a grandchild would not be counted. With
// 50 MiB for the front and 80 MiB for moto it returns 136314880.
common::Result<std::uint64_t> S3TestBed::resident_bytes() const {
  const std::string front = std::to_string(pid_);
  auto total = resident_of(front);
  // pid_ stays 0 when the service reported none. The front has to be readable, or the sum would
  // look like a drop in memory.
  if (pid_ <= 0 || !total) return common::fail(Code::kUnavailable, "the bed's process " + front + " is not there");
  // Linux lists children by the thread that started them, and the task numbered like the process
  // is its main thread. If the file cannot be opened, the loop does not run and the front's figure
  // stands alone.
  std::ifstream children("/proc/" + front + "/task/" + front + "/children");
  // A child that ends between the listing and the reading adds 0 and does not fail the call.
  for (std::string child; children >> child;) *total += resident_of(child).value_or(0);
  return *total;
}

}  // namespace tolvo::test_support
