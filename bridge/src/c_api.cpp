// The exported C functions. Each is a thin shim: read the arguments, run the
// operation behind the fault barrier, answer the envelope.
#include <cstdlib>
#include <cstring>

#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "bridge/src/config/s3_config.h"
#include "bridge/src/core/environment.h"
#include "bridge/src/ffi/arguments.h"
#include "bridge/src/ffi/envelope.h"
#include "bridge/src/ffi/progress.h"
#include "bridge/src/items/item_json.h"
#include "bridge/src/items/item_meta.h"
#include "bridge/src/items/item_path.h"
#include "bridge/src/ops/namespace_ops.h"
#include "bridge/src/ops/stat_list.h"
#include "bridge/src/ops/transfer.h"

namespace {

using tolvo::common::Json;
using tolvo::common::Result;

// Evaluates the expression once, declares the result in the surrounding scope and leaves the
// enclosing lambda with the error if it holds none; later lines can then dereference the variable
// without a check. It expands to several statements, so it cannot be the body of an if without
// braces, and it fits only where the return type can be built from std::unexpected.
#define TOLVO_TRY_ARG(var, expr)                            \
  auto var = (expr);                                        \
  if (!var) return std::unexpected(std::move(var.error()))

// {"<key>":true} once the operation succeeded.
[[nodiscard]] Result<Json> done_as(const tolvo::common::Status& status, const char* key) {
  // The error passes through unchanged, so the envelope carries the operation's own message and
  // code.
  if (!status) return std::unexpected(status.error());
  return Json{{key, true}};
}

}  // namespace

extern "C" {

char* stat_item(const char* path) {
  // Argument reading sits inside the lambda, not before it, so a bad argument and a failed
  // operation leave by the same return path. This lambda yields finished JSON text, where most of
  // the others yield a Json value.
  return tolvo::bridge::ffi::wrap_text_result([&]() -> Result<std::string> {
    TOLVO_TRY_ARG(p, tolvo::bridge::ffi::ffi_cstr_arg(path, "path"));
    TOLVO_TRY_ARG(item, tolvo::bridge::ops::stat_item_op(*p));
    std::string out;
    tolvo::bridge::items::append_item_json(out, *item);
    return out;
  });
}

char* list_items(const char* path) {
  return tolvo::bridge::ffi::wrap_text_result([&]() -> Result<std::string> {
    TOLVO_TRY_ARG(p, tolvo::bridge::ffi::ffi_cstr_arg(path, "path"));
    TOLVO_TRY_ARG(items, tolvo::bridge::ops::list_items_op(*p));
    return tolvo::bridge::items::items_json(*items);
  });
}

char* download_object(const char* key, const char* local_path, const char* progress_token) {
  return tolvo::bridge::ffi::wrap_json_result([&]() -> Result<Json> {
    TOLVO_TRY_ARG(k, tolvo::bridge::ffi::ffi_cstr_arg(key, "key"));
    TOLVO_TRY_ARG(l, tolvo::bridge::ffi::ffi_cstr_arg(local_path, "local_path"));
    // Read without TOLVO_TRY_ARG: the token is optional, so its absence cannot fail the transfer.
    const auto token = tolvo::bridge::ffi::ffi_optional_arg(progress_token);
    return done_as(tolvo::bridge::ops::download_object_op(*k, *l, token), "downloaded");
  });
}

char* upload_object(const char* local_path, const char* key, const char* progress_token) {
  return tolvo::bridge::ffi::wrap_json_result([&]() -> Result<Json> {
    // Arguments are checked in parameter order, so when both are null the message names
    // local_path. In download_object the key comes first.
    TOLVO_TRY_ARG(l, tolvo::bridge::ffi::ffi_cstr_arg(local_path, "local_path"));
    TOLVO_TRY_ARG(k, tolvo::bridge::ffi::ffi_cstr_arg(key, "key"));
    const auto token = tolvo::bridge::ffi::ffi_optional_arg(progress_token);
    // The operation returns the item it wrote, which has to go into the reply, so done_as with its
    // single flag does not fit here.
    TOLVO_TRY_ARG(written, tolvo::bridge::ops::upload_object_op(*l, *k, token));
    return Json{{"item", tolvo::bridge::items::to_json(*written)}, {"uploaded", true}};
  });
}

char* evict_object(const char* path) {
  return tolvo::bridge::ffi::wrap_json_result([&]() -> Result<Json> {
    TOLVO_TRY_ARG(p, tolvo::bridge::ffi::ffi_cstr_arg(path, "path"));
    return done_as(tolvo::bridge::ops::evict_object_op(*p), "evicted");
  });
}

char* create_directory(const char* path) {
  return tolvo::bridge::ffi::wrap_json_result([&]() -> Result<Json> {
    TOLVO_TRY_ARG(p, tolvo::bridge::ffi::ffi_cstr_arg(path, "path"));
    return done_as(tolvo::bridge::ops::create_directory_op(*p), "created");
  });
}

char* delete_directory(const char* path) {
  return tolvo::bridge::ffi::wrap_json_result([&]() -> Result<Json> {
    TOLVO_TRY_ARG(p, tolvo::bridge::ffi::ffi_cstr_arg(path, "path"));
    return done_as(tolvo::bridge::ops::delete_directory_op(*p), "deleted");
  });
}

char* delete_object(const char* key) {
  return tolvo::bridge::ffi::wrap_json_result([&]() -> Result<Json> {
    TOLVO_TRY_ARG(k, tolvo::bridge::ffi::ffi_cstr_arg(key, "key"));
    return done_as(tolvo::bridge::ops::delete_object_op(*k), "deleted");
  });
}

char* move_directory(const char* from_path, const char* to_path) {
  return tolvo::bridge::ffi::wrap_json_result([&]() -> Result<Json> {
    TOLVO_TRY_ARG(f, tolvo::bridge::ffi::ffi_cstr_arg(from_path, "from_path"));
    TOLVO_TRY_ARG(t, tolvo::bridge::ffi::ffi_cstr_arg(to_path, "to_path"));
    return done_as(tolvo::bridge::ops::move_directory_op(*f, *t), "moved");
  });
}

char* move_object(const char* from_key, const char* to_key) {
  return tolvo::bridge::ffi::wrap_json_result([&]() -> Result<Json> {
    TOLVO_TRY_ARG(f, tolvo::bridge::ffi::ffi_cstr_arg(from_key, "from_key"));
    TOLVO_TRY_ARG(t, tolvo::bridge::ffi::ffi_cstr_arg(to_key, "to_key"));
    return done_as(tolvo::bridge::ops::move_object_op(*f, *t), "moved");
  });
}

char* set_config_json(const char* raw_json) {
  return tolvo::bridge::ffi::wrap_json_result([&]() -> Result<Json> {
    TOLVO_TRY_ARG(raw, tolvo::bridge::ffi::ffi_cstr_arg(raw_json, "raw_json"));
    // The value is only tested for an error; on success the reply is the same whatever it holds.
    TOLVO_TRY_ARG(stored, tolvo::bridge::config::install_config_json(*raw));
    return Json{{"stored", true}};
  });
}

char* tolvo_fileprovider_item_id(const char* path, bool is_directory) {
  return tolvo::bridge::ffi::wrap_json_result([&]() -> Result<Json> {
    TOLVO_TRY_ARG(p, tolvo::bridge::ffi::ffi_cstr_arg(path, "path"));
    // The identifier is computed from the normalized path, so two spellings that normalize alike
    // get the same one for the same is_directory. A path that cannot be normalized returns the
    // error instead of an identifier.
    TOLVO_TRY_ARG(normal, tolvo::bridge::items::normalize_virtual_path(*p));
    return Json{{"id", tolvo::bridge::items::deterministic_id(*normal, is_directory)}};
  });
}

void set_progress_callback(ProgressCallback callback) { tolvo::bridge::ffi::store_progress_callback(callback); }

// Because this calls free, any text handed out for release here must come from the malloc family,
// not from new.
void tolvo_fileprovider_string_free(char* text) { std::free(text); }

char* tolvo_fileprovider_env_get(const char* name) {
  if (name == nullptr) return nullptr;
  // No wrapper surrounds this call, so it needs its own catch: an exception must not cross into C
  // callers. A failure then looks the same as an unset variable.
  try {
    const auto value = tolvo::bridge::core::env_read(name);
    // The value is a local that ends with this function, so the caller gets separate text from
    // owned_text, not a pointer into it.
    return value ? tolvo::bridge::ffi::owned_text(value->c_str()) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

bool tolvo_fileprovider_env_set(const char* name, const char* value) {
  // The null test must come first, since the next two read the name. For example, "A=B" is refused
  // before the environment is touched.
  if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr) return false;
  try {
    // Only a null value removes the variable; an empty string goes to env_write like other text.
    return value == nullptr ? tolvo::bridge::core::env_remove(name) : tolvo::bridge::core::env_write(name, value);
  } catch (...) {
    return false;
  }
}

}  // extern "C"
