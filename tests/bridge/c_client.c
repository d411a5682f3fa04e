/*
 * A plain C program on the bridge's interface: it proves the header and the
 * library are usable from C, and prints one line per call for the test that
 * runs it: "<label> <envelope>".
 *
 * usage: bridge_c_client PATH...
 *   stats and lists every PATH (after the root) with the configuration the
 *   environment names; TOLVO_EXTRA_CA_FILE names a test CA to trust, as for
 *   any program on the library.
 * usage: bridge_c_client --write LOCAL_FILE FOLDER DOWNLOAD_PATH
 *   uploads LOCAL_FILE as FOLDER/c.txt, then runs every other export on it
 *   and on folders under FOLDER, leaving FOLDER empty.
 */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tolvo_fileprovider_bridge.h"

static unsigned long progress_calls = 0;
static uint64_t last_completed = 0;
static uint64_t last_total = 0;

static void on_progress(const char* token, uint64_t completed, uint64_t total) {
  (void)token;
  last_completed = completed;
  last_total = total;
  ++progress_calls;
}

static void show(const char* label, char* envelope) {
  printf("%s %s\n", label, envelope);
  tolvo_fileprovider_string_free(envelope);
}

static void with_folder(char* out, size_t size, const char* folder, const char* rest) {
  snprintf(out, size, "%s/%s", folder, rest);
}

static int write_side(const char* local_file, const char* folder, const char* download_path) {
  char key[1024], moved[1024], dir[1024], dir2[1024], moved2[1024], missing[1024];
  with_folder(key, sizeof key, folder, "c.txt");
  with_folder(dir, sizeof dir, folder, "dir");
  with_folder(dir2, sizeof dir2, folder, "dir2");
  with_folder(moved, sizeof moved, folder, "dir/c.txt");
  with_folder(moved2, sizeof moved2, folder, "dir2/c.txt");
  with_folder(missing, sizeof missing, folder, "nothing.txt");

  show("upload", upload_object(local_file, key, "tok"));
  show("stat", stat_item(key));
  show("download", download_object(key, download_path, "tok"));
  show("evict", evict_object(key));
  show("mkdir", create_directory(dir));
  show("move", move_object(key, moved));
  show("movedir", move_directory(dir, dir2));
  show("delete", delete_object(moved2));
  show("rmdir", delete_directory(dir2));
  show("missing", download_object(missing, download_path, NULL));
  printf("lastprogress %llu/%llu\n", (unsigned long long)last_completed, (unsigned long long)last_total);
  return 0;
}

int main(int argc, char** argv) {
  int i;
  set_progress_callback(on_progress);
  if (argc == 5 && strcmp(argv[1], "--write") == 0) return write_side(argv[2], argv[3], argv[4]);
  tolvo_fileprovider_string_free(NULL);

  show("root", stat_item(""));
  for (i = 1; i < argc; ++i) {
    show("stat", stat_item(argv[i]));
    show("list", list_items(argv[i]));
  }
  show("id", tolvo_fileprovider_item_id("docs", true));
  show("null", stat_item(NULL));
  show("download", download_object("docs/a.txt", "/nonexistent/x", NULL));
  set_progress_callback(NULL);
  printf("progress %lu\n", progress_calls);
  return 0;
}
