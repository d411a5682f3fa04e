/*
 * Answers conformance between types by walking from an identifier up a small fixed parent table
 * until it meets the target or runs out of parents.
 */
#include "platform/fileprovider/ut_type.h"

namespace tolvo::platform::fileprovider {
namespace {

// The parent of each basic type, or nothing at the top.
std::string_view parent_of(std::string_view identifier) {
  if (identifier == "public.folder") return "public.directory";
  if (identifier == "public.directory" || identifier == "public.data") return "public.item";
  return {};
}

}  // namespace

const UTType& UTType::item() {
  // Never deleted, so references stay valid even while static objects are being destroyed at exit.
  static const UTType* t = new UTType("public.item");
  return *t;
}

const UTType& UTType::folder() {
  static const UTType* t = new UTType("public.folder");
  return *t;
}

const UTType& UTType::directory() {
  static const UTType* t = new UTType("public.directory");
  return *t;
}

const UTType& UTType::data() {
  static const UTType* t = new UTType("public.data");
  return *t;
}

bool UTType::conforms(const UTType& to) const {
  // An identifier outside the table has an empty parent, which ends the walk after one comparison.
  for (std::string_view id = identifier_; !id.empty(); id = parent_of(id)) {
    if (id == to.identifier_) return true;
  }
  return false;
}

}  // namespace tolvo::platform::fileprovider
