#pragma once

// The application log: standard error of the process, redirected into
// "kestrin.log" in the per-user logs directory, with the previous run's log kept
// as "kestrin.prev.log".
namespace kestrin_app::app_log {

// Redirects standard error into the log file and writes the header. Never fails:
// problems are reported on the inherited standard error and start-up goes on.
// Call once, on the main thread, before any other thread starts.
void init();

}  // namespace kestrin_app::app_log
