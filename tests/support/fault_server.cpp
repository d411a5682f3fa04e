/*
 * Runs the Python fault server as a child service and drives it over its control paths. start()
 * launches the process, copies the address details from its ready message and then loads an
 * optional script. After that each method sends one control request and passes a failure on as an
 * error value. Rules and sequence entries go through to_json, and the request log comes back as
 * RecordedRequest values.
 */
#include "tests/support/fault_server.h"

#include <utility>

namespace tolvo::test_support {
namespace {

using common::Json;

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// them apart from an empty one.
std::string text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

common::Result<FaultServer> FaultServer::start(const FaultServerOptions& options) {
  std::vector<std::string> args;
  if (options.tls) args.emplace_back("--tls");
  // The option is repeated for each name: two hosts give --host a --host b.
  for (const auto& host : options.extra_hosts) args.insert(args.end(), {"--host", host});
  if (options.verbose) args.emplace_back("--verbose");
  auto service = PythonService::start(support_file("fault_server.py"), args, options.start_timeout);
  if (!service) return std::unexpected(service.error());
  FaultServer server;
  // A reference into the service object, which stays where it is when the unique_ptr is moved
  // below.
  const Json& ready = (*service)->ready();
  server.endpoint_ = text(ready, "endpoint");
  server.port_ = ready.value("port", 0);
  server.tls_ = ready.value("tls", false);
  server.ca_file_ = text(ready, "ca_file");
  server.service_ = std::move(*service);
  if (!options.script.is_null()) {
    // On failure the local server is dropped on return, and the service it owns goes with it.
    if (auto set = server.set_script(options.script); !set) return std::unexpected(set.error());
  }
  return server;
}

std::string FaultServer::url(std::string_view path_and_query) const {
  return endpoint_ + std::string(path_and_query);
}

common::Result<int> FaultServer::add_rule(const FaultRule& rule) {
  auto reply = service_->control("POST", "/__control/faults", to_json(rule));
  if (!reply) return std::unexpected(reply.error());
  // One rule is posted, so its id is the first in the list.
  return reply->at("ids").at(0).get<int>();
}

common::Status FaultServer::clear_rules() {
  auto reply = service_->control("DELETE", "/__control/faults");
  if (!reply) return std::unexpected(reply.error());
  return {};
}

common::Status FaultServer::set_script(const Json& script) {
  auto reply = service_->control("POST", "/__control/script", script);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

common::Status FaultServer::set_sequence(const std::vector<FaultRule>& answers,
                                         const std::optional<FaultRule>& fallback) {
  Json document = Json::object();
  document["sequence"] = Json::array();
  // Entries are used up in order, not matched, so their match fields, times and persistent are
  // left out.
  for (const auto& answer : answers) document["sequence"].push_back(to_json(answer, false));
  // Without a fallback the key is absent from the document, not null.
  if (fallback) document["default"] = to_json(*fallback, false);
  auto reply = service_->control("POST", "/__control/sequence", document);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

common::Result<std::vector<RecordedRequest>> FaultServer::requests() const {
  auto reply = service_->control("GET", "/__control/log");
  if (!reply) return std::unexpected(reply.error());
  std::vector<RecordedRequest> out;
  for (const auto& item : reply->at("requests")) {
    RecordedRequest r;
    r.method = text(item, "method");
    r.path = text(item, "path");
    r.query = text(item, "query");
    // The typed zero makes value() return 64 bits, so large body counts are not cut to an int.
    r.body_bytes = item.value("body_bytes", std::uint64_t{0});
    r.body_sha256 = text(item, "body_sha256");
    r.action = text(item, "action");
    r.status = item.value("status", 0);
    for (const auto& [name, value] : item.at("headers").items()) {
      // Header values that are not strings are skipped.
      if (value.is_string()) r.headers[name] = value.get<std::string>();
    }
    out.push_back(std::move(r));
  }
  return out;
}

common::Status FaultServer::clear_requests() {
  auto reply = service_->control("DELETE", "/__control/log");
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace tolvo::test_support
