// basalt-parley: the command-line client. Until the front end exists it only answers --version.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("basalt-parley %s\n", PARLEY_VERSION);
    return 0;
  }
  std::fprintf(stderr, "basalt-parley: the client is not built yet\n");
  return 1;
}
