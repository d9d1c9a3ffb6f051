#pragma once

namespace kestrin_app {

// Start-up and the event loop of the headless shell; returns the exit code.
// Reads and writes protocol lines on standard input and output.
int run_headless();

}  // namespace kestrin_app
