/*
 * Turns fault rules into the JSON the test servers read, and builds the path patterns and body
 * bytes that go with them. Fields left at their defaults are mostly omitted, which leaves the
 * server to apply its own.
 */
#include "tests/support/fault_rule.h"

#include <cstring>

namespace tolvo::test_support {
namespace {

const char* action_name(FaultAction action) {
  switch (action) {
    case FaultAction::kRespond:
      return "respond";
    case FaultAction::kError200:
      return "error200";
    case FaultAction::kRedirect:
      return "redirect";
    case FaultAction::kReset:
      return "reset";
    case FaultAction::kStall:
      return "stall";
    case FaultAction::kHold:
      return "hold";
    case FaultAction::kTruncate:
      return "truncate";
    case FaultAction::kChunked:
      return "chunked";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn about a missing case.
  return "respond";
}

}  // namespace

common::Json to_json(const FaultRule& rule, bool with_match) {
  common::Json out = common::Json::object();
  out["action"] = action_name(rule.action);
  if (with_match) {
    if (!rule.method.empty()) out["method"] = rule.method;
    if (!rule.path.empty()) out["path"] = rule.path;
    if (!rule.query.empty()) out["query"] = rule.query;
    if (rule.persistent) {
      out["persistent"] = true;
    } else {
      // A persistent rule has no count, so only one of the two keys is sent.
      out["times"] = rule.times;
    }
  }
  if (rule.status) out["status"] = *rule.status;
  // Tested for presence, not emptiness: a body set to "" is sent, whereas an empty content_type
  // below is left out.
  if (rule.body) out["body"] = *rule.body;
  if (rule.body_size) out["body_size"] = *rule.body_size;
  if (!rule.content_type.empty()) out["content_type"] = rule.content_type;
  if (!rule.headers.empty()) out["headers"] = rule.headers;
  if (!rule.code.empty()) out["code"] = rule.code;
  if (!rule.message.empty()) out["message"] = rule.message;
  if (!rule.location.empty()) out["location"] = rule.location;
  if (rule.seconds > 0) out["seconds"] = rule.seconds;
  if (rule.after_bytes) out["after_bytes"] = *rule.after_bytes;
  return out;
}

std::string exact_path(std::string_view raw_path) {
  std::string out = "^";
  for (char c : raw_path) {
    // strchr also finds the terminating zero, so a NUL byte must be ruled out first. "/a.txt"
    // becomes "^/a\.txt$".
    if (c != '\0' && std::strchr(".^$*+?()[]{}|\\", c) != nullptr) out += '\\';
    out += c;
  }
  out += '$';
  return out;
}

std::string pattern_bytes(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 256);
  return out;
}

}  // namespace tolvo::test_support
