/*
 * A plain C program on the bridge's interface: it proves the header and the
 * library are usable from C, and prints one line per call for the test that
 * runs it: "<label> <envelope>".
 *
 * usage: bridge_c_client PATH...
 *   stats and lists every PATH (after the root) with the configuration the
 *   environment names; TOLVO_EXTRA_CA_FILE names a test CA to trust, as for
 *   any program on the library.
 */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tolvo_fileprovider_bridge.h"

static unsigned long progress_calls = 0;

static void on_progress(const char* token, uint64_t completed, uint64_t total) {
  (void)token;
  (void)completed;
  (void)total;
  ++progress_calls;
}

static void show(const char* label, char* envelope) {
  printf("%s %s\n", label, envelope);
  tolvo_fileprovider_string_free(envelope);
}

int main(int argc, char** argv) {
  int i;
  set_progress_callback(on_progress);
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
