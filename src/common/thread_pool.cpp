/*
 * Runs queued tasks on pthreads with a fixed stack size, and starts single side threads the same
 * way. Posting compares the queue with the count of idle workers, adds a thread if they are too
 * few, queues the task and signals ready_; workers wait on ready_, pop a task and run it unlocked.
 * The queue, the idle count, the stop flag and both thread lists are guarded by mutex_, and the
 * _locked methods expect the caller to hold it.
 */
#include "common/thread_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

namespace kestrin_common {

ThreadPool::ThreadPool(std::size_t resident, std::chrono::milliseconds linger,
                       std::size_t max_threads)
    : resident_(resident == 0 ? 1 : resident),
      linger_(linger),
      max_threads_(std::max(max_threads, resident == 0 ? std::size_t{1} : resident)) {
  std::lock_guard lock(mutex_);
  // A refused thread is tolerated here, since a later post tries to start a lingering worker when
  // too few are idle.
  for (std::size_t i = 0; i < resident_; ++i) (void)start_worker_locked(Lifetime::Resident);
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a worker between testing its condition and going to sleep cannot
    // miss it.
    stopping_ = true;
  }
  ready_.notify_all();
  // Workers leave only once the queue is drained; an ending extra worker moves
  // itself to finished_, so both lists are joined until none is left.
  for (;;) {
    std::vector<pthread_t> to_join;
    {
      std::lock_guard lock(mutex_);
      if (workers_.empty() && finished_.empty()) break;
      to_join.swap(finished_);
      if (to_join.empty()) {
        auto first = workers_.begin();
        to_join.push_back(first->first);
        // Taken out here because workers that end while stopping_ is set leave workers_ alone. The
        // join below must run unlocked, as the worker needs mutex_ to finish.
        workers_.erase(first);
      }
    }
    for (const pthread_t thread : to_join) pthread_join(thread, nullptr);
  }
}

void* ThreadPool::worker_main(void* arg) {
  auto* start = static_cast<std::pair<ThreadPool*, Lifetime>*>(arg);
  ThreadPool* pool = start->first;
  const Lifetime lifetime = start->second;
  delete start;
  pool->work(lifetime);
  return nullptr;
}

bool ThreadPool::start_worker_locked(Lifetime lifetime) {
  if (workers_.size() >= max_threads_) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  int error = pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_t thread{};
  // Ownership of this block passes to worker_main once the thread is created; on any error it is
  // freed below.
  auto* start = new (std::nothrow) std::pair<ThreadPool*, Lifetime>(this, lifetime);
  if (start == nullptr) error = ENOMEM;
  if (error == 0) error = pthread_create(&thread, &attr, &ThreadPool::worker_main, start);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    delete start;
    std::fprintf(stderr, "[thread-pool] cannot start another worker: %s\n",
                 std::generic_category().message(error).c_str());
    return false;
  }
  // The caller's lock holds the new thread at the start of work(), so it cannot try to remove
  // itself before it is listed.
  workers_.emplace(thread, lifetime);
  // A new worker counts as idle from here on, before it first waits, so
  // the tasks posted meanwhile know it is there for them.
  ++idle_;
  return true;
}

void ThreadPool::reap_finished() {
  std::vector<pthread_t> done;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock hands each thread to exactly one caller, so none is joined twice,
    // and the joins do not hold up other users of the pool.
    done.swap(finished_);
  }
  for (const pthread_t thread : done) pthread_join(thread, nullptr);
}

bool ThreadPool::post_locked(std::function<void()>& task, bool must_start) {
  // Every queued task beyond the idle workers needs a thread of its own.
  if (tasks_.size() + 1 > idle_ && !start_worker_locked(Lifetime::Lingering) && must_start) {
    return false;
  }
  tasks_.push_back(std::move(task));
  return true;
}

void ThreadPool::post(std::function<void()> task) {
  // Must come before the lock, because reap_finished takes the same non-recursive mutex.
  reap_finished();
  {
    std::lock_guard lock(mutex_);
    post_locked(task, false);
  }
  ready_.notify_one();
}

bool ThreadPool::try_post(std::function<void()> task) {
  reap_finished();
  {
    std::lock_guard lock(mutex_);
    if (!post_locked(task, true)) return false;
  }
  ready_.notify_one();
  return true;
}

std::size_t ThreadPool::size() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void ThreadPool::work(Lifetime lifetime) {
  std::unique_lock lock(mutex_);
  // Counted idle by start_worker_locked for its first wait.
  bool counted = true;
  for (;;) {
    // Raised again on each return to waiting. The matching decrement and the removal of a task
    // happen under one hold of the lock, so posters see a count that fits the queue.
    if (!counted) ++idle_;
    counted = false;
    bool woken = true;
    if (lifetime == Lifetime::Resident) {
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    } else {
      woken = ready_.wait_for(lock, linger_, [this] { return stopping_ || !tasks_.empty(); });
    }
    --idle_;
    if (tasks_.empty() && (stopping_ || !woken)) {
      // Stopping and drained, or an extra worker that found nothing to do.
      if (!stopping_) {
        // Moves from one list to the other in one locked step, so the destructor finds the thread
        // in exactly one of them.
        finished_.push_back(pthread_self());
        workers_.erase(pthread_self());
      }
      return;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // Running unlocked lets other workers take tasks and lets this task post to the pool itself.
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      // A task must not take a worker down with it; the task owns its own reply.
      std::fprintf(stderr, "[thread-pool] task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[thread-pool] task failed with an unknown exception\n");
    }
    task = nullptr;  // its captures are released outside the lock
    lock.lock();
  }
}

std::expected<SideThread, std::error_code> SideThread::start(std::function<void()> work) {
  // Lives on the heap because the thread may outlast this call. run() frees it once the thread
  // exists, and the failure path below does so otherwise.
  auto* owned = new (std::nothrow) std::function<void()>(std::move(work));
  if (owned == nullptr) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  pthread_attr_t attr;
  int error = pthread_attr_init(&attr);
  if (error == 0) {
    error = pthread_attr_setstacksize(&attr, ThreadPool::kStackBytes);
    SideThread thread;
    if (error == 0) error = pthread_create(&thread.thread_, &attr, &SideThread::run, owned);
    pthread_attr_destroy(&attr);
    if (error == 0) {
      // Set only after creation succeeds, so on failure the destructor of `thread` has nothing to
      // join.
      thread.joinable_ = true;
      return thread;
    }
  }
  delete owned;
  return std::unexpected(std::error_code(error, std::generic_category()));
}

void* SideThread::run(void* arg) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
  try {
    (*work)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[thread] side work failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[thread] side work failed with an unknown exception\n");
  }
  return nullptr;
}

SideThread::SideThread(SideThread&& other) noexcept {
  *this = std::move(other);
}

SideThread& SideThread::operator=(SideThread&& other) noexcept {
  if (this != &other) {
    // Blocks until the thread held so far ends; overwriting its handle first would leave it
    // impossible to join.
    join();
    thread_ = other.thread_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

SideThread::~SideThread() {
  join();
}

void SideThread::join() {
  if (!joinable_) return;
  pthread_join(thread_, nullptr);
  // Makes a second join(), including the destructor's, a no-op; joining a pthread twice is
  // undefined.
  joinable_ = false;
}

}  // namespace kestrin_common
