/*
 * Turns one JSON value into an item record through tables that pair each key with the member it
 * fills, one table per type, and stops at the first key that fails, so the caller gets either a
 * whole record or the decoder's error.
 */
#include "extension/item_meta_payload.h"

namespace tolvo::extension {

namespace fp = platform::fileprovider;

fp::NSResult<ItemMetaPayload> decodeItemMetaPayload(const fp::JSONValue& value, const std::string& codingPath) {
  auto c = fp::JSONKeyedDecodingContainer::of(value, codingPath);
  if (!c) return std::unexpected(c.error());
  ItemMetaPayload m;
  // The pointers lead into m, so each value lands straight in the record. Keys are tried in table
  // order: if both "id" and "size" are bad, the error answered is the one for "id".
  const std::pair<const char*, std::string*> texts[] = {
      {"id", &m.id}, {"parent_id", &m.parent_id}, {"name", &m.name}, {"path", &m.path}};
  for (const auto& [key, field] : texts) {
    auto v = c->decodeString(key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  const std::pair<const char*, std::uint64_t*> numbers[] = {{"size", &m.size},
                                                            {"modified_time", &m.modified_time}};
  for (const auto& [key, field] : numbers) {
    auto v = c->decodeUInt64(key);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  const std::pair<const char*, bool*> flags[] = {{"is_directory", &m.is_directory},
                                                 {"is_cached_locally", &m.is_cached_locally},
                                                 {"keep_downloaded", &m.keep_downloaded}};
  for (const auto& [key, field] : flags) {
    auto v = c->decodeBool(key);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  // The member stays without a value when its key is absent, which keeps "no etag" apart from an
  // empty one.
  const std::pair<const char*, std::optional<std::string>*> optionals[] = {{"etag", &m.etag},
                                                                           {"content_type", &m.content_type}};
  for (const auto& [key, field] : optionals) {
    auto v = c->decodeStringIfPresent(key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  auto metadata = c->decodeStringMap("metadata");
  if (!metadata) return std::unexpected(metadata.error());
  m.metadata = std::move(*metadata);
  return m;
}

}  // namespace tolvo::extension
