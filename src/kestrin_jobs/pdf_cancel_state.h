#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel_flag.h"

namespace kestrin_jobs {

// The run key of a job and a target language: the job id, unchanged, a colon,
// and the language's page directory name ("job-1:zh-CN"). Every run key of a
// job begins with "{jobId}:", so a key of one job never matches another job
// whose id merely begins with the first.
std::string pdf_run_key(std::string_view job_id, std::string_view target_lang);

// The only process-wide state PDF runs share: this application process's owner
// session id, the admission of at most one run at a time, and under one lock
// the live run's key, id, cancelled flag and the cancel signal of its page
// window in progress.
//
// Ownership: while a run is live for a run key, only that run writes the
// language's page state, run state and page artifacts. Everything else
// (repair, snapshot, compression, pause, deletion, reset, pre-parse) asks
// `is_live` / `live_run` and leaves that language alone, or closes admission
// and waits (bounded) for the run to end.
//
// Every member may be called from any thread. The lock is held only to read or
// change the record and to fire a signal, never across a wait for a run (the
// waits use a condition variable), file access or a call into other code.
class PdfTranslationCancelState {
 public:
  PdfTranslationCancelState();
  PdfTranslationCancelState(const PdfTranslationCancelState&) = delete;
  PdfTranslationCancelState& operator=(const PdfTranslationCancelState&) = delete;

  // "session-{pid}-{ms}", fixed at creation: marks the run records this
  // process writes.
  const std::string& owner_session_id() const { return owner_session_id_; }

  // ---- Admission --------------------------------------------------------------

  enum class Admission {
    Admitted,
    Busy,    // another run is live ("已有 PDF 翻译正在进行，请先停止当前翻译。")
    Closed,  // admission is closed for this job or for every job (deletion, reset)
  };

  // Admits the run when no run is live and admission is open for its job. Only
  // a caller that was admitted calls end_run, once, on every way out.
  Admission try_begin_pdf_run(std::string run_key, std::string run_id);

  // Drops the live run's record (a window signal still registered is closed,
  // which stops that window as cancelled) and lets the next run in.
  void end_run();

  // True from an admission to its end_run.
  bool run_active() const { return run_active_.load(std::memory_order_acquire); }

  // ---- The chunk loop ------------------------------------------------------------

  // True when that run is live and a cancel request reached it.
  bool is_pdf_run_cancelled(std::string_view run_key, std::string_view run_id) const;

  // The page window's cancel signal. With no live run the signal fires at once
  // (the window stops as cancelled); when the run was already cancelled it
  // fires at once and is not stored; otherwise it replaces (and closes) the
  // one stored before.
  void register_sender(kestrin_common::CancelFlag sender);
  // Closes and removes the stored window signal, if any.
  void clear_sender();

  // ---- Cancel requests -------------------------------------------------------------
  // Each one marks the live run cancelled (for good) and fires its window signal.
  // The cancel command and the pause also stop every pre-parse (see below).

  // Whatever run is live (the cancel command, the local-data reset).
  void request_cancel();
  // The live run when its key starts with "{jobId}:"; true when it did.
  bool request_cancel_for_job(std::string_view job_id);
  // The live run when its key equals `run_key` and `run_id` is absent or its id;
  // true when it did (the pause command).
  bool request_cancel_for_run(std::string_view run_key, const std::optional<std::string>& run_id);

  // ---- The ownership rule ------------------------------------------------------------

  struct LiveRun {
    std::string run_key;
    std::string run_id;
  };
  // The live run's key and id, if a run is live.
  std::optional<LiveRun> live_run() const;
  // True while a run with this key is live: its language is the run's alone.
  bool is_live(std::string_view run_key) const;
  // True while a run of this job (any language) is live.
  bool job_has_live_run(std::string_view job_id) const;

  // Wait until no run is live (of any job, or of this job), or until
  // `deadline`; true when none is.
  bool wait_until_no_run(std::chrono::steady_clock::time_point deadline) const;
  bool wait_until_job_has_no_run(std::string_view job_id,
                                 std::chrono::steady_clock::time_point deadline) const;

  // ---- Closing admission ----------------------------------------------------------------

  // While a hold lives, no run is admitted for its job (or for any job):
  // deletion holds its job, the local-data reset holds all. Holds nest; each
  // one reopens what it closed when it is destroyed. Movable, not copyable.
  class AdmissionHold {
   public:
    AdmissionHold() = default;
    AdmissionHold(AdmissionHold&& other) noexcept;
    AdmissionHold& operator=(AdmissionHold&& other) noexcept;
    AdmissionHold(const AdmissionHold&) = delete;
    AdmissionHold& operator=(const AdmissionHold&) = delete;
    ~AdmissionHold();

   private:
    friend class PdfTranslationCancelState;
    AdmissionHold(PdfTranslationCancelState* state, std::optional<std::string> job_id)
        : state_(state), job_id_(std::move(job_id)) {}
    void release();

    PdfTranslationCancelState* state_ = nullptr;
    std::optional<std::string> job_id_;  // none: every job
  };

  [[nodiscard]] AdmissionHold close_admission_for_job(std::string job_id);
  [[nodiscard]] AdmissionHold close_admission();

  // Waits until no hold closes admission for the job, or until `deadline`;
  // true when admission is open.
  bool wait_until_admission_open(std::string_view job_id,
                                 std::chrono::steady_clock::time_point deadline) const;
  // ---- Holding a language for a rewrite -------------------------------------------------

  // A writer that is not the run (the repair) holds a language while it rewrites
  // that language's page state and artifacts. A hold is refused while a run with
  // that key is live; while it lives, an admission of that key waits until every
  // hold on the key is released, so a run never starts under a half-done
  // rewrite and the rewrite never lands over the run's own writes. Holds are
  // short: their holder never waits for anything (a run, the store lock) and
  // never starts a run while it holds one. Movable, not copyable.
  class LanguageHold {
   public:
    LanguageHold() = default;
    LanguageHold(LanguageHold&& other) noexcept;
    LanguageHold& operator=(LanguageHold&& other) noexcept;
    LanguageHold(const LanguageHold&) = delete;
    LanguageHold& operator=(const LanguageHold&) = delete;
    ~LanguageHold();

   private:
    friend class PdfTranslationCancelState;
    LanguageHold(PdfTranslationCancelState* state, std::string run_key)
        : state_(state), run_key_(std::move(run_key)) {}
    void release();

    PdfTranslationCancelState* state_ = nullptr;
    std::string run_key_;
  };

  // None while a run with this key is live.
  [[nodiscard]] std::optional<LanguageHold> try_hold_language(std::string run_key);

  // ---- Pre-parse ------------------------------------------------------------------------

  // A pre-parse only borrows the layout worker while nobody else needs it: the
  // admission of a run, a pause and the cancel command fire the signal of every
  // registered pre-parse, which then lets go of the worker (a worker busy with
  // it is replaced), so a page the engine cannot finish never holds a run, a
  // pause or a cancel behind it. Registered from just before the pre-parse asks
  // for the worker until it has its answer. Movable, not copyable.
  class PreparseTicket {
   public:
    PreparseTicket() = default;
    PreparseTicket(PreparseTicket&& other) noexcept;
    PreparseTicket& operator=(PreparseTicket&& other) noexcept;
    PreparseTicket(const PreparseTicket&) = delete;
    PreparseTicket& operator=(const PreparseTicket&) = delete;
    ~PreparseTicket();

   private:
    friend class PdfTranslationCancelState;
    PreparseTicket(PdfTranslationCancelState* state, std::uint64_t id) : state_(state), id_(id) {}
    void release();

    PdfTranslationCancelState* state_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Registers a pre-parse's signal. While a run is live the signal fires at
  // once and nothing is registered.
  [[nodiscard]] PreparseTicket begin_preparse(kestrin_common::CancelFlag signal);

 private:
  struct ActivePdfRunCancel {
    std::optional<kestrin_common::CancelFlag> cancel_sender;
    std::string run_key;
    std::string run_id;
    bool cancelled = false;
  };

  // Marks the record cancelled and fires its stored signal. Under the lock.
  static void signal(ActivePdfRunCancel& record);
  void reopen(const std::optional<std::string>& job_id);
  bool admission_closed_locked(std::string_view run_key_or_job_prefix) const;
  void release_language(const std::string& run_key);
  void cancel_preparses_locked();

  std::string owner_session_id_;
  std::atomic<bool> run_active_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  std::optional<ActivePdfRunCancel> active_;
  std::size_t closed_for_all_ = 0;
  std::map<std::string, std::size_t, std::less<>> closed_for_job_;
  std::map<std::string, std::size_t, std::less<>> held_languages_;
  std::condition_variable languages_released_;
  std::map<std::uint64_t, kestrin_common::CancelFlag> preparses_;
  std::uint64_t next_preparse_ = 1;
};

}  // namespace kestrin_jobs
