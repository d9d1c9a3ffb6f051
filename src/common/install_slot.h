#pragma once

// The live state an installer keeps between its commands: the progress of the
// current or last install, the cancel flag of the running one, and the ticket
// of the install that holds the slot. Each installer keeps its own phases,
// progress record, events and messages; `Progress` is its record, with a
// member `phase` and a static `idle()` for the progress before any install.
//
// Every member takes the slot's mutex only for the copy or the change of one
// operation, never across a download, a file operation or an event; all of
// them are safe from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "common/cancel_flag.h"

namespace kestrin_common {

template <class Progress>
class InstallSlot {
 public:
  // A copy of the stored progress, or the idle progress when none is stored.
  Progress snapshot() const {
    std::lock_guard lock(mutex_);
    return progress_ ? *progress_ : Progress::idle();
  }

  // Admission for an install that holds the slot over its whole command:
  // refused while another install holds it, whatever the stored phase says
  // (a running install may report "failed" before it tries its next source),
  // and while the stored phase is one for which `running(phase)` is true. The
  // slot is taken in the same critical section, so two commands can never
  // both pass; a refusal changes nothing. The ticket names this install for
  // `begin` and `finish`.
  template <class Running>
  std::optional<std::uint64_t> try_take(Running running) {
    std::lock_guard lock(mutex_);
    if (holder_ || (progress_ && running(progress_->phase))) return std::nullopt;
    holder_ = next_ticket_++;
    return holder_;
  }

  // Stores the cancel flag and the first progress of the install that holds
  // `ticket`; nothing for any other ticket.
  void begin(std::uint64_t ticket, const CancelFlag& cancel, Progress first) {
    std::lock_guard lock(mutex_);
    if (holder_ != ticket) return;
    cancel_ = cancel;
    progress_ = std::move(first);
  }

  // Admission refused by the stored phase alone (`running(phase)`), taken
  // together with `begin`: an install that has stored its last progress but
  // not yet finished does not hold the next one back. The new ticket replaces
  // its ticket, so its late `finish` leaves the new install alone.
  template <class Running>
  std::optional<std::uint64_t> try_take_and_begin(Running running, const CancelFlag& cancel,
                                                  Progress first) {
    std::lock_guard lock(mutex_);
    if (progress_ && running(progress_->phase)) return std::nullopt;
    holder_ = next_ticket_++;
    cancel_ = cancel;
    progress_ = std::move(first);
    return holder_;
  }

  // Gives the slot back and drops the cancel flag, both only while they still
  // belong to `ticket`.
  void finish(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    if (holder_ != ticket) return;
    holder_.reset();
    cancel_.reset();
    idle_.notify_all();
  }

  // Sets the cancel flag of the running install; false when none is running.
  bool request_cancel() {
    std::lock_guard lock(mutex_);
    if (!cancel_) return false;
    cancel_->cancel();
    return true;
  }

  // Waits until no install holds the slot, or until `deadline`; true when none
  // does. Lets a caller that cancelled an install know it has stopped writing.
  bool wait_until_idle(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return idle_.wait_until(lock, deadline, [this] { return !holder_.has_value(); });
  }

  // Stores the idle progress when none is stored, then applies `change`.
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    if (!progress_) progress_ = Progress::idle();
    std::forward<F>(change)(*progress_);
  }

  // Applies `change` to the stored progress; nothing when none is stored.
  template <class F>
  void update_stored(F&& change) {
    std::lock_guard lock(mutex_);
    if (progress_) std::forward<F>(change)(*progress_);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  std::optional<Progress> progress_;
  std::optional<CancelFlag> cancel_;
  std::optional<std::uint64_t> holder_;
  std::uint64_t next_ticket_ = 1;
};

}  // namespace kestrin_common
