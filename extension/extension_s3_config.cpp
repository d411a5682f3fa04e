/*
 * Reads the bucket settings from JSON, writes them back as compact JSON, and can tell whether a
 * configuration is read-only without decoding the rest. Both readers share read_only_value(), so
 * they agree on what that key means.
 */
#include "extension/extension_s3_config.h"

#include "common/json.h"
#include "platform/fileprovider/json_coding.h"

namespace tolvo::extension {
namespace {

namespace fp = platform::fileprovider;

// Absent or null: nothing; a boolean: itself; anything else: read-only.
std::optional<bool> read_only_value(const fp::JSONValue* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  // An unclear value leans towards blocking writes: 0 and the string "false" are not booleans, so
  // both mean read-only.
  return true;
}

}  // namespace

fp::NSResult<TolvoExtensionS3Config> TolvoExtensionS3Config::decode(std::string_view json) {
  auto doc = fp::parseJSON(json);
  if (!doc) return std::unexpected(doc.error());
  auto c = fp::JSONKeyedDecodingContainer::of(*doc);
  if (!c) return std::unexpected(c.error());

  TolvoExtensionS3Config config;
  const std::pair<const char*, std::string*> texts[] = {{"domain", &config.domain},
                                                        {"region", &config.region},
                                                        {"access_key", &config.access_key},
                                                        {"secret_key", &config.secret_key},
                                                        {"bucket", &config.bucket}};
  // The first text the container refuses ends the decoding with its error, so no partly filled
  // configuration gets out.
  for (const auto& [key, field] : texts) {
    auto v = c->decodeString(key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  auto max = c->decodeUInt64IfPresent("max_cache_bytes");
  if (!max) return std::unexpected(max.error());
  config.max_cache_bytes = *max;
  auto name = c->decodeStringIfPresent("display_name");
  if (!name) return std::unexpected(name.error());
  config.display_name = std::move(*name);
  config.read_only = read_only_value(c->valueIfPresent("read_only"));
  return config;
}

std::string TolvoExtensionS3Config::encoded() const {
  // Values go through the JSON writer so that quotes and backslashes in them are escaped.
  auto text = [](const std::string& s) { return common::dump_compact(common::Json(s)); };
  std::string out = "{\"domain\":" + text(domain) + ",\"region\":" + text(region) +
                    ",\"access_key\":" + text(access_key) + ",\"secret_key\":" + text(secret_key) +
                    ",\"bucket\":" + text(bucket);
  // Unset optional fields are left out, so decode() finds them unset again.
  if (max_cache_bytes) out += ",\"max_cache_bytes\":" + std::to_string(*max_cache_bytes);
  if (display_name) out += ",\"display_name\":" + text(*display_name);
  if (read_only) out += std::string(",\"read_only\":") + (*read_only ? "true" : "false");
  out += '}';
  return out;
}

bool configurationIsReadOnly(std::string_view json) {
  auto doc = fp::parseJSON(json);
  // Text that does not parse, or is not an object, counts as writable, as does a missing key. The
  // required texts are not checked, so the answer does not depend on them.
  if (!doc || !doc->is_object()) return false;
  const auto it = doc->find("read_only");
  return read_only_value(it == doc->end() ? nullptr : &*it).value_or(false);
}

}  // namespace tolvo::extension
