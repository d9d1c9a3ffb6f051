#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace kestrin_common {

// Worker threads taking tasks in submission order. They run the asynchronous
// commands and other background work.
//
// Tasks may block for a long time: a dialog waits for the user, a probe or a
// translation run waits on a server that may never answer. One blocked task must
// never hold back another, so a task that finds no idle worker gets a thread of
// its own. `resident` threads live as long as the pool; the extra ones end after
// they have been idle for `linger`. The pool never grows beyond `max_threads`
// (each thread costs its stack's address space, and a flood of requests that
// hang must not exhaust it): past that bound, and when the system refuses a new
// thread, `post` queues the task for the next free worker and `try_post`
// refuses it. The destructor waits for queued and running tasks to end.
//
// Workers run on stacks of kStackBytes rather than the process default (8 MiB
// with the usual limits), so the bound of threads fits a 4 GiB address space
// with room for the heap.
class ThreadPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 256;
  // The deepest work a task does is bounded: the strict JSON reader keeps its
  // nesting on the heap and stops at 128 levels; qpdf ignores objects nested
  // deeper than 500 levels; libcurl, libpng and zlib need a few kilobytes.
  // 1 MiB leaves a margin of several times what these take.
  static constexpr std::size_t kStackBytes = std::size_t{1} << 20;

  explicit ThreadPool(std::size_t resident,
                      std::chrono::milliseconds linger = std::chrono::seconds(30),
                      std::size_t max_threads = kDefaultMaxThreads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a task. Safe from any thread, including from a task of this pool.
  void post(std::function<void()> task);
  // Queues a task only when a worker can take it now (an idle one or a new
  // one within the bound); false, and the task dropped, otherwise.
  bool try_post(std::function<void()> task);

  // The number of worker threads alive now.
  std::size_t size() const;

 private:
  enum class Lifetime { Resident, Lingering };
  void work(Lifetime lifetime);
  static void* worker_main(void* start);
  // False when the bound or the system refused the thread.
  bool start_worker_locked(Lifetime lifetime);
  bool post_locked(std::function<void()>& task, bool must_start);
  void reap_finished();

  const std::size_t resident_;
  const std::chrono::milliseconds linger_;
  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::size_t idle_ = 0;
  std::map<pthread_t, Lifetime> workers_;
  // Extra workers that have ended; joined by the next post or the destructor,
  // since a thread cannot join itself.
  std::vector<pthread_t> finished_;
};

// A thread of its own for work that must run beside its caller rather than
// queue behind the pool's tasks, on a stack of ThreadPool::kStackBytes like
// the pool's workers (a std::thread takes the process default, 8 MiB with the
// usual limits, which a flood of requests would multiply). Joined by `join`
// or by the destructor. One owner drives it.
class SideThread {
 public:
  // Starts `work`; the system's reason when no thread can be started now.
  static std::expected<SideThread, std::error_code> start(std::function<void()> work);

  SideThread() = default;
  SideThread(SideThread&& other) noexcept;
  SideThread& operator=(SideThread&& other) noexcept;
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;
  ~SideThread();

  bool joinable() const { return joinable_; }
  void join();

 private:
  static void* run(void* work);
  pthread_t thread_{};
  bool joinable_ = false;
};

}  // namespace kestrin_common
