#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "common/cancel_flag.h"

namespace kestrin_jobs {

// The shared state of PDF translation runs: this application run's owner
// session id, whether a run is active, and under one lock the live run's key
// ("{jobId}:{languageDirectory}"), id and cancel signal. Safe from any thread.
class PdfTranslationCancelState {
 public:
  PdfTranslationCancelState();

  const std::string& owner_session_id() const { return owner_session_id_; }

  // Registers the live run; replaces any previous registration.
  void begin_run(std::string run_key, std::string run_id, kestrin_common::CancelFlag cancel);
  // Clears the registration when it still belongs to `run_id`.
  void end_run(const std::string& run_id);

  bool run_active() const { return run_active_.load(); }

  // Fires the live run's cancel signal, if there is a live run. Never blocks on the run.
  void request_cancel();

  // Cancels the live run when its key starts with "{jobId}:"; true when it did.
  bool request_cancel_for_job(const std::string& job_id);

  // Waits until no run is registered, or until `deadline`; true when none is.
  bool wait_until_no_run(std::chrono::steady_clock::time_point deadline) const;

 private:
  struct LiveRun {
    std::string key;
    std::string id;
    kestrin_common::CancelFlag cancel;
  };

  std::string owner_session_id_;
  std::atomic<bool> run_active_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  std::optional<LiveRun> live_;
};

}  // namespace kestrin_jobs
