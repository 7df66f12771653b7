// download_bench URL DESTINATION [CA_FILE]: one download_file call, for timing the whole
// process from outside. Exit 0 on success; else the error's message on stderr and exit 1.
#include <cstdio>

#include "utils/download.hpp"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s URL DESTINATION [CA_FILE]\n", argv[0]);
    return 2;
  }
  vocalith::DownloadOptions options;
  if (argc == 4) options.ca_file = argv[3];
  auto done = vocalith::download_file(argv[1], argv[2], options);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().message.c_str());
    return 1;
  }
  return 0;
}
