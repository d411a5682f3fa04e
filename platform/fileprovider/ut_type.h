// Uniform types (UniformTypeIdentifiers' UTType), as far as the extension
// needs them: the folder and data types and conformance between the system's
// basic types.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::platform::fileprovider {

class UTType {
 public:
  explicit UTType(std::string identifier) : identifier_(std::move(identifier)) {}

  [[nodiscard]] static const UTType& item();       // "public.item"
  [[nodiscard]] static const UTType& folder();     // "public.folder"
  [[nodiscard]] static const UTType& directory();  // "public.directory"
  [[nodiscard]] static const UTType& data();       // "public.data"

  [[nodiscard]] const std::string& identifier() const noexcept { return identifier_; }

  // True for the type itself and every type above it (public.folder ->
  // public.directory -> public.item; public.data -> public.item). Types this
  // table does not know conform only to themselves.
  [[nodiscard]] bool conforms(const UTType& to) const;

  friend bool operator==(const UTType&, const UTType&) = default;

 private:
  std::string identifier_;
};

}  // namespace tolvo::platform::fileprovider
