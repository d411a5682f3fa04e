#include "extension/host/request.h"

#include <array>
#include <system_error>

#include "platform/fileprovider/base64.h"

namespace tolvo::extension::host {
namespace {

namespace fp = platform::fileprovider;

enum class Kind { kText, kBoolean };

struct Field {
  const char* key;
  Kind kind;
  bool required;
};

struct CallSpec {
  const char* name;
  Call call;
  std::array<Field, 4> fields;  // unused places have a null key
};

constexpr Field kNone{nullptr, Kind::kText, false};

constexpr std::array<CallSpec, 8> kCalls = {{
    {"item", Call::kItem, {{{"identifier", Kind::kText, true}, kNone, kNone, kNone}}},
    {"enumerate_items", Call::kEnumerateItems, {{{"container", Kind::kText, true}, kNone, kNone, kNone}}},
    {"current_anchor", Call::kCurrentAnchor, {{{"container", Kind::kText, true}, kNone, kNone, kNone}}},
    {"enumerate_changes",
     Call::kEnumerateChanges,
     {{{"container", Kind::kText, true}, {"anchor", Kind::kText, true}, kNone, kNone}}},
    {"fetch", Call::kFetch, {{{"identifier", Kind::kText, true}, kNone, kNone, kNone}}},
    {"create",
     Call::kCreate,
     {{{"parent", Kind::kText, true},
       {"filename", Kind::kText, true},
       {"folder", Kind::kBoolean, false},
       {"contents", Kind::kText, false}}}},
    {"modify",
     Call::kModify,
     {{{"identifier", Kind::kText, true},
       {"parent", Kind::kText, false},
       {"filename", Kind::kText, false},
       {"contents", Kind::kText, false}}}},
    {"delete", Call::kRemove, {{{"identifier", Kind::kText, true}, kNone, kNone, kNone}}},
}};

const Field* field_of(const CallSpec& spec, std::string_view key) {
  for (const auto& f : spec.fields) {
    if (f.key != nullptr && key == f.key) return &f;
  }
  return nullptr;
}

}  // namespace

std::expected<Request, BadRequest> parse_request(std::string_view line) {
  auto parsed = common::parse_json(line);
  if (!parsed) return std::unexpected(BadRequest{nullptr, "request line is not JSON: " + parsed.error().message});
  const common::Json& doc = *parsed;
  if (!doc.is_object()) return std::unexpected(BadRequest{nullptr, "request line is not a JSON object"});
  const auto id = doc.find("id");
  if (id == doc.end()) return std::unexpected(BadRequest{nullptr, "request has no \"id\""});
  auto bad = [&](std::string description) { return std::unexpected(BadRequest{*id, std::move(description)}); };

  const auto call = doc.find("call");
  if (call == doc.end() || !call->is_string()) return bad("request has no \"call\" text");
  const CallSpec* spec = nullptr;
  for (const auto& c : kCalls) {
    if (call->get_ref<const std::string&>() == c.name) spec = &c;
  }
  if (spec == nullptr) return bad("unknown call \"" + call->get<std::string>() + "\"");

  for (const auto& [key, value] : doc.items()) {
    if (key == "id" || key == "call") continue;
    const Field* f = field_of(*spec, key);
    if (f == nullptr) return bad(std::string(spec->name) + " takes no \"" + key + "\"");
    if (f->kind == Kind::kText && !value.is_string()) return bad("\"" + key + "\" must be a text");
    if (f->kind == Kind::kBoolean && !value.is_boolean()) return bad("\"" + key + "\" must be true or false");
    if (f->kind == Kind::kText && value.get_ref<const std::string&>().find('\0') != std::string::npos) {
      return bad("\"" + key + "\" must not hold a NUL character");
    }
  }
  for (const auto& f : spec->fields) {
    if (f.key != nullptr && f.required && !doc.contains(f.key)) {
      return bad(std::string(spec->name) + " needs \"" + f.key + "\"");
    }
  }

  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    return it->get<std::string>();
  };
  Request r;
  r.id = *id;
  r.call = spec->call;
  r.identifier = text("identifier").value_or(text("container").value_or(""));
  r.parent = text("parent");
  r.filename = text("filename");
  if (const auto folder = doc.find("folder"); folder != doc.end()) r.folder = folder->get<bool>();
  if (auto contents = text("contents")) {
    if (contents->empty()) return bad("\"contents\" must name a file");
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(*contents, ec);
    if (ec) return bad("\"contents\" cannot be resolved: " + ec.message());
    r.contents = std::move(path);
  }
  if (auto anchor = text("anchor")) {
    auto bytes = fp::dataFromBase64Encoded(*anchor);
    if (!bytes) return bad("\"anchor\" is not Base64");
    r.anchor = {std::move(*bytes)};
  }
  return r;
}

std::string anchor_text(const fp::NSFileProviderSyncAnchor& anchor) { return fp::base64EncodedString(anchor.rawValue); }

}  // namespace tolvo::extension::host
