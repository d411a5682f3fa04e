#include "extension/host/request.h"

#include <array>
#include <set>
#include <system_error>
#include <vector>

#include "common/text.h"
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

// Deeper than any request needs. The id is any JSON value and is copied and
// echoed, each step recursing once per level: a line nesting tens of thousands
// of levels would overflow the stack, so it is refused before a value is built.
constexpr std::size_t kMaxNesting = 32;

// A pass over the line's events alone (the reader keeps no stack of its own)
// that stops at the first level beyond kMaxNesting and notes the first key an
// object repeats, which a value tree would silently collapse to one of its
// values. A repeated "call" or "identifier" would run another request than
// the one the caller reads in the line.
class LineShape {
 public:
  using Json = common::Json;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return enter(); }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) { return enter(); }
  bool end_array() { return leave(); }
  bool key(Json::string_t& key) {
    if (!open_.back().insert(key).second && !repeated_) repeated_ = Repeat{key, open_.size() == 1};
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    syntax_error_ = e.what();
    return false;
  }

  struct Repeat {
    std::string key;
    bool top_level;
  };
  [[nodiscard]] bool too_deep() const noexcept { return too_deep_; }
  [[nodiscard]] const std::string& syntax_error() const noexcept { return syntax_error_; }
  [[nodiscard]] const std::optional<Repeat>& repeated() const noexcept { return repeated_; }

 private:
  bool enter() {
    if (open_.size() >= kMaxNesting) {
      too_deep_ = true;
      return false;
    }
    open_.emplace_back();  // an array's entry stays empty
    return true;
  }
  bool leave() {
    open_.pop_back();
    return true;
  }

  std::vector<std::set<std::string>> open_;  // keys seen, one entry per open object or array
  bool too_deep_ = false;
  std::string syntax_error_;
  std::optional<Repeat> repeated_;
};

}  // namespace

std::expected<Request, BadRequest> parse_request(std::string_view line) {
  if (common::trim_ascii(line).empty()) return std::unexpected(BadRequest{nullptr, "request line is empty"});
  LineShape shape;
  if (!common::Json::sax_parse(line.begin(), line.end(), &shape)) {
    if (shape.too_deep()) {
      return std::unexpected(
          BadRequest{nullptr, "request nests deeper than " + std::to_string(kMaxNesting) + " levels"});
    }
    return std::unexpected(BadRequest{nullptr, "request line is not JSON: " + shape.syntax_error()});
  }
  auto parsed = common::parse_json(line);
  if (!parsed) return std::unexpected(BadRequest{nullptr, "request line is not JSON: " + parsed.error().message});
  const common::Json& doc = *parsed;
  if (!doc.is_object()) return std::unexpected(BadRequest{nullptr, "request line is not a JSON object"});
  const auto id = doc.find("id");
  if (const auto& repeat = shape.repeated()) {
    // Which of two ids the caller meant is not known, nor what an id that
    // repeats a key of its own was; any other repeat leaves the id known.
    const bool id_known = id != doc.end() && repeat->top_level && repeat->key != "id";
    return std::unexpected(
        BadRequest{id_known ? *id : common::Json(nullptr), "request repeats the key \"" + repeat->key + "\""});
  }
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
