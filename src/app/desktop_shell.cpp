#include <cstdio>

#include "app/run.h"

namespace kestrin_app {

int run_desktop(int, char**) {
  std::fprintf(stderr,
               "kestrin: the desktop window is not built yet; run `kestrin --serve-ui` and open "
               "the printed address in a browser\n");
  return 2;
}

}  // namespace kestrin_app
