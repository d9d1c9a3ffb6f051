#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kestrin_common {

// A cooperative cancellation signal shared between the party that requests a
// stop and the work that polls for it. Copies share one state, so a flag can be
// handed to a worker by value. Every member may be called from any thread.
class CancelFlag {
 public:
  CancelFlag() : state_(std::make_shared<State>()) {}

  // Marks the flag cancelled and wakes every thread blocked in wait_for.
  void cancel() const {
    {
      std::lock_guard lock(state_->mutex);
      state_->cancelled.store(true, std::memory_order_release);
    }
    state_->changed.notify_all();
  }

  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

  // Blocks for at most `timeout`; returns true as soon as the flag is cancelled.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return is_cancelled(); });
  }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::condition_variable changed;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kestrin_common
