#include "extension/tolvo_identifier.h"

#include "common/text.h"
#include "platform/fileprovider/base64.h"

namespace tolvo::extension {
namespace {

namespace fp = platform::fileprovider;

constexpr std::string_view kPrefix = "tolvo_";

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string TolvoIdentifier::path(std::string_view identifier) {
  if (identifier == fp::NSFileProviderRootContainerItemIdentifier || identifier == "root") return {};
  if (identifier.substr(0, kPrefix.size()) != kPrefix) return {};
  std::string text(identifier.substr(kPrefix.size()));
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  if (text.size() % 4 != 0) text.append(4 - text.size() % 4, '=');
  const auto bytes = fp::dataFromBase64Encoded(text);
  if (!bytes || !common::is_valid_utf8(*bytes)) return {};
  const std::size_t colon = bytes->find(':');
  if (colon == std::string::npos) return {};
  return std::string(trim_slashes(std::string_view(*bytes).substr(colon + 1)));
}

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
  const std::size_t slash = trimmed.rfind('/');
  return directoryIdentifier(slash == std::string_view::npos ? std::string_view() : trimmed.substr(0, slash));
}

}  // namespace tolvo::extension
