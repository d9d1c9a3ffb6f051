#include <cstdio>
#include <cstring>

#include "app/run.h"

int main(int argc, char** argv) {
  enum class Mode { Desktop, Headless, ServeUi } mode = Mode::Desktop;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) {
      mode = Mode::Headless;
    } else if (std::strcmp(argv[i], "--serve-ui") == 0) {
      mode = Mode::ServeUi;
    } else {
      std::fprintf(stderr,
                   "kestrin: unknown argument %s\n"
                   "usage: kestrin             open the window\n"
                   "       kestrin --serve-ui  serve the interface to a browser on 127.0.0.1\n"
                   "       kestrin --headless  JSON lines on standard input and output\n",
                   argv[i]);
      return 2;
    }
  }
  switch (mode) {
    case Mode::Headless: return kestrin_app::run_headless();
    case Mode::ServeUi: return kestrin_app::run_serve_ui();
    case Mode::Desktop: break;
  }
  return kestrin_app::run_desktop(argc, argv);
}
