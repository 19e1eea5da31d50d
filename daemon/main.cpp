// parleyd: the per-user daemon. Until the service exists it only answers --version.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("parleyd %s\n", PARLEY_VERSION);
    return 0;
  }
  std::fprintf(stderr, "parleyd: the service is not built yet\n");
  return 1;
}
