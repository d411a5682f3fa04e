// One transfer through the bridge's exports, as a program on the library runs
// it: "up LOCAL KEY" or "down KEY LOCAL". Prints "<ok> <peak RSS in KiB>";
// the whole process is the transfer, so its peak is the transfer's peak.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bridge/include/tolvo_fileprovider_bridge.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s up LOCAL KEY | down KEY LOCAL\n", argv[0]);
    return 2;
  }
  char* answer = std::strcmp(argv[1], "up") == 0 ? upload_object(argv[2], argv[3], nullptr)
                                                 : download_object(argv[2], argv[3], nullptr);
  const bool ok = std::strstr(answer, "\"ok\":true") != nullptr;
  if (!ok) std::fprintf(stderr, "%s\n", answer);
  tolvo_fileprovider_string_free(answer);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%d %ld\n", ok ? 1 : 0, usage.ru_maxrss);
  return ok ? 0 : 1;
}
