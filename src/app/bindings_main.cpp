// Prints the interface's typed bindings (app/bindings.h) to standard output.
#include <cstdio>

#include "app/bindings.h"
#include "app/commands.h"
#include "app/events.h"
#include "app/shell_functions.h"

int main() {
  const std::string text =
      kestrin_app::typescript_bindings(kestrin_app::command_table(), kestrin_app::event_table(),
                                       kestrin_app::shell_function_table());
  std::fwrite(text.data(), 1, text.size(), stdout);
  // fwrite may only fill the buffer, so the flush is what brings out a late write error, such as a
  // full disk, as exit status 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
