#include <cstdio>
#include <cstring>

#include "app/run.h"

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) {
      headless = true;
    } else {
      std::fprintf(stderr, "kestrin: unknown argument %s\nusage: kestrin --headless\n", argv[i]);
      return 2;
    }
  }
  if (!headless) {
    std::fprintf(stderr,
                 "kestrin: the desktop window is not built yet; start `kestrin --headless` and "
                 "drive it with JSON lines on standard input\n");
    return 2;
  }
  return kestrin_app::run_headless();
}
