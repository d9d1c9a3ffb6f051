/*
 * Admits at most one PDF run at a time and carries cancel requests to it, with the run's record,
 * the admission closures, the language holds and the registered pre-parses all guarded by one
 * mutex. A run enters through try_begin_pdf_run, registers a signal for each page window, and
 * leaves through end_run, which wakes those waiting for it. Cancel requests mark the record and
 * fire the stored signal. The movable holds and tickets undo their own entry when destroyed, so
 * they must not outlive the state object they point to.
 */
#include "kestrin_jobs/pdf_cancel_state.h"

#include <unistd.h>

#include <utility>

#include <fmt/core.h>

#include "common/clock.h"
#include "pdf/page_state.h"

namespace kestrin_jobs {

namespace {

// The colon check keeps ids with a shared beginning apart: for job "job-1", the key "job-12:zh-CN"
// has '2' at index 5 and does not match, while "job-1:zh-CN" does. The size test comes first so
// that the index is in range.
bool key_of_job(std::string_view run_key, std::string_view job_id) {
  return run_key.size() > job_id.size() && run_key.starts_with(job_id) &&
         run_key[job_id.size()] == ':';
}

}  // namespace

std::string pdf_run_key(std::string_view job_id, std::string_view target_lang) {
  return fmt::format("{}:{}", job_id,
                     kestrin_pdf::page_state::pdf_page_language_dir(target_lang));
}

PdfTranslationCancelState::PdfTranslationCancelState()
    : owner_session_id_(fmt::format("session-{}-{}", ::getpid(), kestrin_common::now_ms())) {}

// Once the wait returns, the mutex stays held to the end, so the hold check, the admission checks
// and the storing of the record form one step that no other member can split. The wait has no
// deadline, and it comes before the Busy check.
PdfTranslationCancelState::Admission PdfTranslationCancelState::try_begin_pdf_run(
    std::string run_key, std::string run_id) {
  std::unique_lock lock(mutex_);
  // A rewrite of this language by a non-owner finishes first; holds are short
  // and their holders never wait for a run.
  languages_released_.wait(lock, [&] { return !held_languages_.contains(run_key); });
  if (run_active_.load(std::memory_order_acquire)) return Admission::Busy;
  if (admission_closed_locked(run_key)) return Admission::Closed;
  // A record left from before is dropped; its signal closes.
  if (active_ && active_->cancel_sender) active_->cancel_sender->cancel();
  // run_key is moved from here, so the checks that read it must come earlier.
  active_ = ActivePdfRunCancel{std::nullopt, std::move(run_key), std::move(run_id), false};
  run_active_.store(true, std::memory_order_release);
  // The run needs the worker now.
  cancel_preparses_locked();
  return Admission::Admitted;
}

// Waiters test active_, so the record is reset under the lock before they are notified.
void PdfTranslationCancelState::end_run() {
  {
    std::lock_guard lock(mutex_);
    if (active_ && active_->cancel_sender) active_->cancel_sender->cancel();
    active_.reset();
    // Cleared only after the record is gone, so a new run never meets the old one.
    run_active_.store(false, std::memory_order_release);
  }
  ended_.notify_all();
}

// Both key and id must match, so a finished run asking late does not see the cancelled flag of a
// newer run with the same key.
bool PdfTranslationCancelState::is_pdf_run_cancelled(std::string_view run_key,
                                                     std::string_view run_id) const {
  std::lock_guard lock(mutex_);
  return active_ && active_->run_key == run_key && active_->run_id == run_id &&
         active_->cancelled;
}

void PdfTranslationCancelState::register_sender(kestrin_common::CancelFlag sender) {
  std::lock_guard lock(mutex_);
  if (!active_) {
    sender.cancel();  // dropped: the window sees its channel closed
    return;
  }
  // Catches a cancel that arrived between two windows, when no signal was stored to fire.
  if (active_->cancelled) {
    sender.cancel();
    return;
  }
  if (active_->cancel_sender) active_->cancel_sender->cancel();
  active_->cancel_sender = std::move(sender);
}

// Fires the window's signal but leaves the cancelled flag alone, so the run itself does not count
// as cancelled.
void PdfTranslationCancelState::clear_sender() {
  std::lock_guard lock(mutex_);
  if (active_ && active_->cancel_sender) {
    active_->cancel_sender->cancel();
    active_->cancel_sender.reset();
  }
}

void PdfTranslationCancelState::signal(ActivePdfRunCancel& record) {
  record.cancelled = true;
  if (record.cancel_sender) {
    record.cancel_sender->cancel();
    record.cancel_sender.reset();
  }
}

void PdfTranslationCancelState::request_cancel() {
  std::lock_guard lock(mutex_);
  cancel_preparses_locked();
  if (active_) signal(*active_);
}

// Unlike the other two requests, this one leaves pre-parses running.
bool PdfTranslationCancelState::request_cancel_for_job(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  if (!active_ || !key_of_job(active_->run_key, job_id)) return false;
  signal(*active_);
  return true;
}

bool PdfTranslationCancelState::request_cancel_for_run(std::string_view run_key,
                                                       const std::optional<std::string>& run_id) {
  std::lock_guard lock(mutex_);
  // Done before the key is compared, so pre-parses stop even when the answer is false.
  cancel_preparses_locked();
  if (!active_ || active_->run_key != run_key) return false;
  if (run_id && *run_id != active_->run_id) return false;
  signal(*active_);
  return true;
}

// Returns copies, since the record may be gone as soon as the lock is released.
std::optional<PdfTranslationCancelState::LiveRun> PdfTranslationCancelState::live_run() const {
  std::lock_guard lock(mutex_);
  if (!active_) return std::nullopt;
  return LiveRun{active_->run_key, active_->run_id};
}

bool PdfTranslationCancelState::is_live(std::string_view run_key) const {
  std::lock_guard lock(mutex_);
  return active_ && active_->run_key == run_key;
}

bool PdfTranslationCancelState::job_has_live_run(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  return active_ && key_of_job(active_->run_key, job_id);
}

// The condition is tested before the deadline matters, so a deadline already past still gives true
// when no run is live.
bool PdfTranslationCancelState::wait_until_no_run(
    std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return ended_.wait_until(lock, deadline, [this] { return !active_.has_value(); });
}

bool PdfTranslationCancelState::wait_until_job_has_no_run(
    std::string_view job_id, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return ended_.wait_until(lock, deadline,
                           [&] { return !active_ || !key_of_job(active_->run_key, job_id); });
}

// Closing does not stop a run that is already live. A caller that needs the job idle closes first,
// then cancels and waits; in the other order a new run could slip in between.
PdfTranslationCancelState::AdmissionHold PdfTranslationCancelState::close_admission_for_job(
    std::string job_id) {
  std::lock_guard lock(mutex_);
  ++closed_for_job_[job_id];
  return AdmissionHold(this, std::move(job_id));
}

PdfTranslationCancelState::AdmissionHold PdfTranslationCancelState::close_admission() {
  std::lock_guard lock(mutex_);
  ++closed_for_all_;
  return AdmissionHold(this, std::nullopt);
}

bool PdfTranslationCancelState::admission_closed_locked(std::string_view run_key) const {
  if (closed_for_all_ > 0) return true;
  for (const auto& [job_id, count] : closed_for_job_) {
    if (count > 0 && key_of_job(run_key, job_id)) return true;
  }
  return false;
}

bool PdfTranslationCancelState::wait_until_admission_open(
    std::string_view job_id, std::chrono::steady_clock::time_point deadline) const {
  // The bare prefix stands in for a run key: "job-1:" is longer than "job-1" and has the colon at
  // index 5, so key_of_job accepts it.
  const std::string probe = fmt::format("{}:", job_id);
  std::unique_lock lock(mutex_);
  return ended_.wait_until(lock, deadline, [&] { return !admission_closed_locked(probe); });
}

void PdfTranslationCancelState::reopen(const std::optional<std::string>& job_id) {
  {
    std::lock_guard lock(mutex_);
    if (!job_id) {
      if (closed_for_all_ > 0) --closed_for_all_;
    } else if (auto it = closed_for_job_.find(*job_id); it != closed_for_job_.end()) {
      // Two holds on a job count 2; the first release leaves 1 and the job closed, the second
      // removes the entry.
      if (--it->second == 0) closed_for_job_.erase(it);
    }
  }
  // Wakes commands waiting for admission to open again.
  ended_.notify_all();
}

// Only a live run with the same key refuses the hold; a run in another language of the job does
// not.
std::optional<PdfTranslationCancelState::LanguageHold>
PdfTranslationCancelState::try_hold_language(std::string run_key) {
  std::lock_guard lock(mutex_);
  if (active_ && active_->run_key == run_key) return std::nullopt;
  ++held_languages_[run_key];
  // The temporary moved into the optional is left with a null state, so destroying it here does
  // not lock mutex_ a second time.
  return LanguageHold(this, std::move(run_key));
}

void PdfTranslationCancelState::release_language(const std::string& run_key) {
  {
    std::lock_guard lock(mutex_);
    auto it = held_languages_.find(run_key);
    if (it != held_languages_.end() && --it->second == 0) held_languages_.erase(it);
  }
  // Wakes all waiters, as they may be waiting for different keys and a single wake could reach the
  // wrong one.
  languages_released_.notify_all();
}

PdfTranslationCancelState::LanguageHold::LanguageHold(LanguageHold&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), run_key_(std::move(other.run_key_)) {}

PdfTranslationCancelState::LanguageHold& PdfTranslationCancelState::LanguageHold::operator=(
    LanguageHold&& other) noexcept {
  if (this != &other) {
    // The hold already owned is given back before the new one is taken over, otherwise its count
    // would never drop.
    release();
    state_ = std::exchange(other.state_, nullptr);
    run_key_ = std::move(other.run_key_);
  }
  return *this;
}

PdfTranslationCancelState::LanguageHold::~LanguageHold() { release(); }

void PdfTranslationCancelState::LanguageHold::release() {
  // The pointer is cleared before the call, so a second release does nothing and the count drops
  // once per hold.
  if (state_ != nullptr) std::exchange(state_, nullptr)->release_language(run_key_);
}

PdfTranslationCancelState::AdmissionHold::AdmissionHold(AdmissionHold&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), job_id_(std::move(other.job_id_)) {}

PdfTranslationCancelState::AdmissionHold& PdfTranslationCancelState::AdmissionHold::operator=(
    AdmissionHold&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, nullptr);
    job_id_ = std::move(other.job_id_);
  }
  return *this;
}

PdfTranslationCancelState::AdmissionHold::~AdmissionHold() { release(); }

void PdfTranslationCancelState::AdmissionHold::release() {
  if (state_ != nullptr) std::exchange(state_, nullptr)->reopen(job_id_);
}

// The caller holds mutex_. Fired signals stay in the map until their tickets are released.
void PdfTranslationCancelState::cancel_preparses_locked() {
  for (auto& [id, signal] : preparses_) signal.cancel();
}

PdfTranslationCancelState::PreparseTicket PdfTranslationCancelState::begin_preparse(
    kestrin_common::CancelFlag signal) {
  std::lock_guard lock(mutex_);
  // Tested under the mutex that admission also takes: either the run sees this pre-parse
  // registered and cancels it, or the run is seen here.
  if (run_active_.load(std::memory_order_acquire)) {
    signal.cancel();
    return {};
  }
  const std::uint64_t id = next_preparse_++;
  preparses_.emplace(id, std::move(signal));
  return PreparseTicket(this, id);
}

PdfTranslationCancelState::PreparseTicket::PreparseTicket(PreparseTicket&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), id_(other.id_) {}

PdfTranslationCancelState::PreparseTicket& PdfTranslationCancelState::PreparseTicket::operator=(
    PreparseTicket&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

PdfTranslationCancelState::PreparseTicket::~PreparseTicket() {
  release();
}

// Takes the state's mutex, so a ticket that still has its state must not be destroyed while that
// mutex is held. The signal is removed without being fired.
void PdfTranslationCancelState::PreparseTicket::release() {
  if (state_ == nullptr) return;
  std::lock_guard lock(state_->mutex_);
  state_->preparses_.erase(id_);
  state_ = nullptr;
}

}  // namespace kestrin_jobs
