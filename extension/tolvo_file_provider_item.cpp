/*
 * Turns one bridge record into the answers the framework asks of an item: identity, name, dates,
 * version, download state and allowed actions. An empty path marks the root, and several
 * properties branch on that first. The static identifier rules take a bare record, and the member
 * versions pass them the item's own, so both give the same result. No method changes the record.
 */
#include "extension/tolvo_file_provider_item.h"

#include "extension/app_group_paths.h"
#include "platform/fileprovider/json_coding.h"

namespace tolvo::extension {
namespace {

namespace fp = platform::fileprovider;

}  // namespace

fp::NSFileProviderItemIdentifier TolvoFileProviderItem::itemIdentifier(const ItemMetaPayload& meta) {
  // The root goes by the framework's own container identifier, whatever id its record carries;
  // other items keep the bridge's id unchanged.
  return meta.path.empty() ? fp::NSFileProviderRootContainerItemIdentifier : meta.id;
}

fp::NSFileProviderItemIdentifier TolvoFileProviderItem::parentItemIdentifier(const ItemMetaPayload& meta) {
  // The root counts as its own parent. Items directly below it carry the parent "root", which is
  // the bridge's name and has to be replaced by the framework's.
  if (meta.path.empty() || meta.parent_id == "root") return fp::NSFileProviderRootContainerItemIdentifier;
  return meta.parent_id;
}

fp::NSFileProviderItemIdentifier TolvoFileProviderItem::itemIdentifier() const { return itemIdentifier(meta_); }

fp::NSFileProviderItemIdentifier TolvoFileProviderItem::parentItemIdentifier() const {
  return parentItemIdentifier(meta_);
}

std::string TolvoFileProviderItem::filename() const {
  return isRoot() ? AppGroupPaths::sharedDisplayName() : meta_.name;
}

std::optional<fp::UTType> TolvoFileProviderItem::contentType() const {
  return meta_.is_directory ? fp::UTType::folder() : fp::UTType::data();
}

std::optional<std::uint64_t> TolvoFileProviderItem::documentSize() const {
  // A folder has no size at all, which differs from an empty file: that one reports 0.
  if (meta_.is_directory) return std::nullopt;
  return meta_.size;
}

std::optional<fp::Date> TolvoFileProviderItem::contentModificationDate() const {
  return fp::dateSince1970(meta_.modified_time);
}

// The modification time stands in for the creation time, so both dates move together when the
// object is rewritten.
std::optional<fp::Date> TolvoFileProviderItem::creationDate() const { return contentModificationDate(); }

std::optional<fp::NSFileProviderUserInfo> TolvoFileProviderItem::userInfo() const {
  fp::NSFileProviderUserInfo info;
  info.emplace("s3.path", meta_.path);
  info.emplace("s3.is_directory", meta_.is_directory);
  info.emplace("s3.is_cached_locally", meta_.is_cached_locally);
  info.emplace("s3.keep_downloaded", meta_.keep_downloaded);
  info.emplace("s3.modified_time", fp::dateSince1970(meta_.modified_time));
  // An absent or empty value leaves the key out, so whoever reads the dictionary must treat a
  // missing key as "not known".
  if (meta_.etag && !meta_.etag->empty()) info.emplace("s3.etag", *meta_.etag);
  if (meta_.content_type && !meta_.content_type->empty()) info.emplace("s3.content_type", *meta_.content_type);
  // The prefix keeps the object's own metadata apart from the fixed keys: a metadata key "path"
  // becomes "s3.meta.path" and cannot replace "s3.path".
  for (const auto& [key, value] : meta_.metadata) info.insert_or_assign("s3.meta." + key, value);
  return info;
}

fp::NSFileProviderExtendedAttributes TolvoFileProviderItem::extendedAttributes() const {
  fp::NSFileProviderExtendedAttributes attributes;
  attributes.emplace("user.tolvo.s3.path", meta_.path);
  if (meta_.etag && !meta_.etag->empty()) attributes.emplace("user.tolvo.s3.etag", *meta_.etag);
  if (meta_.content_type && !meta_.content_type->empty()) {
    attributes.emplace("user.tolvo.s3.content_type", *meta_.content_type);
  }
  if (!meta_.metadata.empty()) {
    fp::JSONValue object = fp::JSONValue::object();
    for (const auto& [key, value] : meta_.metadata) object[key] = value;
    // Sorted keys give equal metadata equal bytes, so the attribute does not seem to change
    // between listings. If serializing fails, only this attribute is left out.
    if (auto json = fp::serializeJSONSortedKeys(object)) {
      attributes.emplace("user.tolvo.s3.metadata_json", std::move(*json));
    }
  }
  return attributes;
}

fp::NSFileProviderItemVersion TolvoFileProviderItem::itemVersion() const {
  // The same token serves as content and metadata version, so a new etag marks both as changed.
  // The modification time is used only when the record has no etag.
  const std::string token = meta_.etag ? *meta_.etag : std::to_string(meta_.modified_time);
  return {token, token};
}

bool TolvoFileProviderItem::isUploaded() const { return true; }

bool TolvoFileProviderItem::isDownloaded() const { return meta_.is_cached_locally; }

bool TolvoFileProviderItem::isMostRecentVersionDownloaded() const { return meta_.is_cached_locally; }

fp::NSFileProviderContentPolicy TolvoFileProviderItem::contentPolicy() const {
  // The root is tested before the folder case because folders inherit their policy from their
  // parent; the root ends that chain with a concrete one, lazy download.
  if (isRoot()) return fp::NSFileProviderContentPolicyDownloadLazily;
  if (meta_.is_directory) return fp::NSFileProviderContentPolicyInherited;
  return meta_.keep_downloaded ? fp::NSFileProviderContentPolicyDownloadEagerlyAndKeepDownloaded
                               : fp::NSFileProviderContentPolicyDownloadLazily;
}

fp::NSFileProviderItemCapabilities TolvoFileProviderItem::capabilities() const {
  const bool read_only = AppGroupPaths::isReadOnly();
  const auto reading = fp::NSFileProviderItemCapabilitiesAllowsReading;
  const auto evicting = fp::NSFileProviderItemCapabilitiesAllowsEvicting;
  // Only a file with a local copy can be evicted, and not one marked to stay downloaded, since
  // contentPolicy() asks the framework to keep that one.
  const bool evictable = !meta_.is_directory && !isRoot() && meta_.is_cached_locally && !meta_.keep_downloaded;
  // The root returns before the full set is built, so it is never offered for moving, renaming or
  // deleting, even when writing is allowed.
  if (isRoot()) return read_only ? reading : reading | fp::NSFileProviderItemCapabilitiesAllowsWriting;
  // Read-only mode still allows eviction, which drops the local copy and leaves the stored object
  // alone.
  if (read_only) return evictable ? reading | evicting : reading;
  const auto writable = reading | fp::NSFileProviderItemCapabilitiesAllowsWriting |
                        fp::NSFileProviderItemCapabilitiesAllowsReparenting |
                        fp::NSFileProviderItemCapabilitiesAllowsRenaming |
                        fp::NSFileProviderItemCapabilitiesAllowsDeleting;
  return evictable ? writable | evicting : writable;
}

}  // namespace tolvo::extension
