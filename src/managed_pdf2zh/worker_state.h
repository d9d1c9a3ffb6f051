#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "shell/app_handle.h"
#include "common/cancel_flag.h"

namespace managed_pdf2zh {

// The layout pack install in progress, if any; one at a time.
struct Pdf2zhInstallRegistry {
  std::mutex mutex;
  std::optional<kestrin_common::CancelFlag> active_cancel;
};

// The single worker process and its status. Grows with the worker.
struct WorkerState {
  std::mutex mutex;
  std::string status = "idle";
};

// Kills the worker's process tree if one exists; true when one was stopped.
bool shutdown_worker(const kestrin_shell::AppHandle& app);

}  // namespace managed_pdf2zh
