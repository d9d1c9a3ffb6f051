#pragma once

namespace kestrin_app {

struct BuildVariant;

// Start-up and the event loop of each shell; each returns the exit code.

// JSON lines on standard input and output.
int run_headless(const BuildVariant& variant);

// The loopback browser transport: prints the address with its token as the
// first line on standard output, then serves until an exit request. Standard
// input carries the headless shell's control lines (menu clicks, dialog
// answers, exit).
int run_serve_ui(const BuildVariant& variant);

// The desktop window (GTK + WebKitGTK); needs a display.
int run_desktop(const BuildVariant& variant);

}  // namespace kestrin_app
