// Prints the layout worker's protocol module (managed_pdf2zh/protocol_python.h)
// to standard output.
#include <cstdio>

#include "managed_pdf2zh/protocol_python.h"

int main() {
  const std::string text = managed_pdf2zh::protocol::python_module();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
