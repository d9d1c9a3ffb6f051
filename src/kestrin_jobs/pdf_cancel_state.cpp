#include "kestrin_jobs/pdf_cancel_state.h"

#include <unistd.h>

#include <fmt/core.h>

#include "common/clock.h"

namespace kestrin_jobs {

PdfTranslationCancelState::PdfTranslationCancelState()
    : owner_session_id_(fmt::format("session-{}-{}", ::getpid(), kestrin_common::now_ms())) {}

void PdfTranslationCancelState::begin_run(std::string run_key, std::string run_id,
                                          kestrin_common::CancelFlag cancel) {
  std::lock_guard lock(mutex_);
  live_ = LiveRun{std::move(run_key), std::move(run_id), std::move(cancel)};
  run_active_ = true;
}

void PdfTranslationCancelState::end_run(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  if (live_ && live_->id == run_id) {
    live_.reset();
    run_active_ = false;
    ended_.notify_all();
  }
}

bool PdfTranslationCancelState::wait_until_no_run(
    std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return ended_.wait_until(lock, deadline, [this] { return !live_.has_value(); });
}

void PdfTranslationCancelState::request_cancel() {
  std::lock_guard lock(mutex_);
  if (live_) live_->cancel.cancel();
}

bool PdfTranslationCancelState::request_cancel_for_job(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  if (!live_ || !live_->key.starts_with(job_id + ":")) return false;
  live_->cancel.cancel();
  return true;
}

}  // namespace kestrin_jobs
