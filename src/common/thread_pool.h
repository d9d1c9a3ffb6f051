#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrin_common {

// A fixed set of worker threads taking tasks in submission order. It runs the
// asynchronous commands and other background work. Tasks may block (a dialog
// waiting for its answer, a translation run waiting on a server), so the pool is
// sized generously; the destructor waits for queued and running tasks to end.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a task. Safe from any thread, including from a task of this pool.
  void post(std::function<void()> task);

  std::size_t size() const { return workers_.size(); }

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kestrin_common
