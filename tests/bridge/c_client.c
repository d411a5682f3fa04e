/*
 * A plain C program on the bridge's interface: it proves the header and the
 * library are usable from C, and prints one line per call for the test that
 * runs it: "<label> <envelope>".
 *
 * usage: bridge_c_client CA_FILE PATH...
 *   stats and lists every PATH (after the root) with the configuration the
 *   environment names.
 */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tolvo_fileprovider_bridge.h"

/* From the test seam linked beside the library (tests only). */
void tolvo_bridge_test_add_ca_file(const char* path);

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
  if (argc < 2) {
    fprintf(stderr, "usage: %s CA_FILE PATH...\n", argv[0]);
    return 2;
  }
  tolvo_bridge_test_add_ca_file(argv[1]);
  set_progress_callback(on_progress);
  tolvo_fileprovider_string_free(NULL);

  show("root", stat_item(""));
  for (i = 2; i < argc; ++i) {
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
