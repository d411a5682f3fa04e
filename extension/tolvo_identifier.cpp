/*
 * Translates between item identifiers and paths. Decoding runs through one parser that undoes the
 * prefix, the URL-safe alphabet and the missing fill, then splits kind from path. The strict entry
 * points turn anything unreadable into a no-such-item error, while path() falls back to the empty
 * path. Encoding exists for folders only and trims slashes first, so different spellings of a
 * folder's path give one identifier.
 */
#include "extension/tolvo_identifier.h"

#include <optional>

#include "common/text.h"
#include "platform/fileprovider/base64.h"

namespace tolvo::extension {
namespace {

namespace fp = platform::fileprovider;

constexpr std::string_view kPrefix = "tolvo_";

// Removes every slash at both ends and keeps the inner ones: "//a/b/" becomes "a/b", and "/"
// becomes empty, which means the root.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The kind before the first ":" and the path after it, "/" trimmed, of an
// identifier of the extension's form; nothing for any other text.
struct Form {
  std::string kind;
  std::string path;
};

std::optional<Form> form_of(std::string_view identifier) {
  if (identifier.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  // The prefix has to go before the alphabet is mapped back, because it ends in "_" itself.
  std::string text(identifier.substr(kPrefix.size()));
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Base64 decodes in groups of four characters, so the dropped fill is restored: six characters
  // get "==", seven get "=", eight get nothing.
  if (text.size() % 4 != 0) text.append(4 - text.size() % 4, '=');
  const auto bytes = fp::dataFromBase64Encoded(text);
  if (!bytes || !common::is_valid_utf8(*bytes)) return std::nullopt;
  // Only the first colon separates, so a path may hold colons: "f:a:b" is kind "f" with path
  // "a:b". The kind is not checked here; decode() does that.
  const std::size_t colon = bytes->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Form{bytes->substr(0, colon), std::string(trim_slashes(std::string_view(*bytes).substr(colon + 1)))};
}

fp::NSError no_such_item(std::string reason, std::string detail) {
  fp::NSError e(fp::NSFileProviderErrorDomain, fp::NSFileProviderErrorNoSuchItem);
  e.setLocalizedFailureReason(std::move(reason));
  e.setDebugDescription(std::move(detail));
  return e;
}

}  // namespace

std::string TolvoIdentifier::path(std::string_view identifier) {
  if (identifier == fp::NSFileProviderRootContainerItemIdentifier || identifier == "root") return {};
  // The kind is ignored, so a file and a folder at the same path give the same text.
  auto form = form_of(identifier);
  return form ? std::move(form->path) : std::string();
}

fp::NSResult<TolvoIdentifier::Decoded> TolvoIdentifier::decode(std::string_view identifier) {
  if (identifier == fp::NSFileProviderRootContainerItemIdentifier || identifier == "root" ||
      identifier == fp::NSFileProviderWorkingSetContainerItemIdentifier) {
    return Decoded{};
  }
  // Reading what cannot be decoded as the root would list, write into or
  // replace the root instead of the item the caller meant.
  if (auto form = form_of(identifier)) {
    // A "d:" with nothing after it is accepted and names the root folder.
    if (form->kind == "d") return Decoded{std::move(form->path), true};
    // A file with an empty path is refused, since an empty path would be read as the root.
    if (form->kind == "f" && !form->path.empty()) return Decoded{std::move(form->path), false};
  }
  return std::unexpected(no_such_item("the identifier names no item of this domain",
                                      "identifier " + std::string(identifier) + " cannot be decoded"));
}

fp::NSResult<std::string> TolvoIdentifier::decodeFolder(std::string_view identifier) {
  auto decoded = decode(identifier);
  if (!decoded) return std::unexpected(decoded.error());
  if (!decoded->isDirectory) {
    return std::unexpected(
        no_such_item("the identifier names a file, not a folder",
                     "identifier " + std::string(identifier) + " names a file where a folder is needed"));
  }
  return std::move(decoded->path);
}

// For example "/ab/" is trimmed to "ab", "d:ab" encodes to "ZDphYg==", and the result is
// "tolvo_ZDphYg".
fp::NSFileProviderItemIdentifier TolvoIdentifier::directoryIdentifier(std::string_view path) {
  const std::string_view trimmed = trim_slashes(path);
  if (trimmed.empty()) return fp::NSFileProviderRootContainerItemIdentifier;
  std::string encoded = fp::base64EncodedString("d:" + std::string(trimmed));
  std::string out(kPrefix);
  for (char c : encoded) {
    if (c == '=') continue;
    out += c == '+' ? '-' : (c == '/' ? '_' : c);
  }
  return out;
}

fp::NSFileProviderItemIdentifier TolvoIdentifier::parentDirectoryIdentifier(std::string_view path) {
  const std::string_view trimmed = trim_slashes(path);
  if (trimmed.empty()) return fp::NSFileProviderRootContainerItemIdentifier;
  // "a/b/c" gives the folder "a/b". A path without a slash lies directly in the root, so the empty
  // view is passed on and becomes the root container identifier. Trimming first matters: otherwise
  // "a/b/" would give "a/b" itself.
  const std::size_t slash = trimmed.rfind('/');
  return directoryIdentifier(slash == std::string_view::npos ? std::string_view() : trimmed.substr(0, slash));
}

}  // namespace tolvo::extension
