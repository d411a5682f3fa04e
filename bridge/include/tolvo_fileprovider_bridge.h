/*
 * tolvo_fileprovider_bridge: the native library behind the Finder extension.
 *
 * Every function that returns char* (but tolvo_fileprovider_env_get) answers
 * with a JSON envelope, written compactly with its keys in ascending byte order:
 *   {"ok":true,"result":<value>}  or  {"message":"<text>","ok":false}
 * A failure because the object, item or folder asked for does not exist in
 * the bucket also carries "not_found":true, between those two keys:
 *   {"message":"object not found: a/b.txt","not_found":true,"ok":false}
 * Every other failure has only "message" and "ok"; a reader that does not
 * know the key may skip it. The messages of these failures begin with
 * "object not found: ", "item not found: " or "directory not found: ".
 * An internal fault answers {"message":"panic","ok":false}. The text is
 * heap-allocated, NUL-terminated UTF-8 and never null; the caller owns it and
 * releases it exactly once with tolvo_fileprovider_string_free.
 *
 * Text arguments are NUL-terminated; invalid UTF-8 is replaced by U+FFFD and
 * Unicode white space is trimmed at both ends. A null text argument (other
 * than progress_token) fails with "<argument> cannot be null".
 *
 * All functions may be called from any thread, several at a time. Each call
 * blocks its thread while it talks to the bucket.
 *
 * Servers are verified against the system's certificate authorities; a test
 * may add its own with TOLVO_EXTRA_CA_FILE (a PEM file, read when the first
 * request is made; it never replaces the system's authorities).
 *
 * Linking: the archive holds everything of this project; the system libraries
 * it needs are listed by tolvo_fileprovider_bridge.pc (pkg-config --static).
 */
#ifndef TOLVO_FILEPROVIDER_BRIDGE_H
#define TOLVO_FILEPROVIDER_BRIDGE_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TOLVO_BRIDGE_EXPORT __attribute__((visibility("default")))
#else
#define TOLVO_BRIDGE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Transfer progress: the caller's token, bytes done and total bytes. Called on
 * the thread of the transfer, possibly on several threads at once; the token
 * is valid only during the call.
 */
typedef void (*ProgressCallback)(const char* token, uint64_t completed, uint64_t total);

/* One item (result: an item object) / the children of a folder (an array). */
TOLVO_BRIDGE_EXPORT char* stat_item(const char* path);
TOLVO_BRIDGE_EXPORT char* list_items(const char* path);

/*
 * Transfers: result {"downloaded":true} / {"item":<item>,"uploaded":true} /
 * {"evicted":true}. A download places only the whole object its look-up
 * described (status 200, its entity tag, its size, and its own SHA-256 where
 * the object carries one); anything else fails and leaves the destination as
 * it was. An upload's "item" is the object it wrote, even when another client
 * has written the key since.
 */
TOLVO_BRIDGE_EXPORT char* download_object(const char* key, const char* local_path,
                                          const char* progress_token);
TOLVO_BRIDGE_EXPORT char* upload_object(const char* local_path, const char* key,
                                        const char* progress_token);
TOLVO_BRIDGE_EXPORT char* evict_object(const char* path);

/* Namespace: {"created":true} / {"deleted":true} / {"moved":true}. */
TOLVO_BRIDGE_EXPORT char* create_directory(const char* path);
TOLVO_BRIDGE_EXPORT char* delete_directory(const char* path);
TOLVO_BRIDGE_EXPORT char* delete_object(const char* key);
TOLVO_BRIDGE_EXPORT char* move_directory(const char* from_path, const char* to_path);
TOLVO_BRIDGE_EXPORT char* move_object(const char* from_key, const char* to_key);

/* Installs the storage configuration for the life of the process: {"stored":true}. */
TOLVO_BRIDGE_EXPORT char* set_config_json(const char* raw_json);

/* {"id":"<identifier>"}; touches neither the bucket nor the caches. */
TOLVO_BRIDGE_EXPORT char* tolvo_fileprovider_item_id(const char* path, bool is_directory);

/* Installs (or, with NULL, removes) the progress callback; the last call wins. */
TOLVO_BRIDGE_EXPORT void set_progress_callback(ProgressCallback callback);

/* Releases a text returned by this library; NULL is ignored. */
TOLVO_BRIDGE_EXPORT void tolvo_fileprovider_string_free(char* text);

/*
 * The process environment, under the lock that the library's own reads take.
 * The library reads variables (configuration, container, cache settings)
 * during calls on other threads, and getenv and setenv are not safe against
 * each other: a caller that reads or changes the environment while calls may
 * run uses these two instead. Names and values are taken byte for byte (the
 * argument rule above does not apply).
 *
 * tolvo_fileprovider_env_get: the variable's value, owned by the caller and
 * released with tolvo_fileprovider_string_free; NULL when it is unset or name
 * is NULL.
 * tolvo_fileprovider_env_set: sets the variable, replacing any earlier value,
 * or removes it when value is NULL. False when name is NULL, empty or holds
 * '=', or when the system refuses.
 */
TOLVO_BRIDGE_EXPORT char* tolvo_fileprovider_env_get(const char* name);
TOLVO_BRIDGE_EXPORT bool tolvo_fileprovider_env_set(const char* name, const char* value);

#ifdef __cplusplus
}
#endif

#endif /* TOLVO_FILEPROVIDER_BRIDGE_H */
