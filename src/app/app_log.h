#pragma once

#include <string>

// The application log: standard error of the process, redirected into
// "kestrin.log" in the per-user logs directory, with the previous run's log kept
// as "kestrin.prev.log".
namespace kestrin_app::app_log {

// Redirects standard error into the log file and writes the header. Before that
// a logs folder that an earlier version left at kestrin_shell::old_logs_dir() is
// moved into the logs directory; the log then says what became of it. Never
// fails: problems are reported on the inherited standard error (or in the log)
// and start-up goes on.
// Call once, on the main thread, before any other thread starts.
void init();

// Writes a line to the log and, when the log took standard error's place, to
// the standard error the process started with as well: for the reasons the
// application leaves at start-up, which whoever started it must see.
void tell_starter(const std::string& line);

}  // namespace kestrin_app::app_log
