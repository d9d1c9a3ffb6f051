#include "common/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using kestrin_common::ThreadPool;
using namespace std::chrono_literals;

// Blocked tasks (a dialog nobody answers, a server that never replies) must not
// keep a later task from running, however many there are.
TEST(ThreadPool, BlockedTasksDoNotHoldBackLaterOnes) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> later_ran;
  {
    ThreadPool pool(2);
    for (int i = 0; i < 40; ++i) pool.post([released] { released.wait(); });
    pool.post([&later_ran] { later_ran.set_value(); });
    EXPECT_EQ(later_ran.get_future().wait_for(60s), std::future_status::ready)
        << "a task waited behind blocked ones";
    release.set_value();
  }  // the destructor waits for all of them
}

TEST(ThreadPool, ExtraWorkersEndWhenIdleAndTheDestructorDrainsTheQueue) {
  std::atomic<int> done = 0;
  {
    ThreadPool pool(1, 10ms);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 8; ++i) pool.post([released, &done] { released.wait(); ++done; });
    EXPECT_GE(pool.size(), 8u);
    release.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (pool.size() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(pool.size(), 1u) << "idle extra workers should end";
    // Tasks posted from a task, and tasks still queued when the pool goes away,
    // all run before the destructor returns.
    for (int i = 0; i < 20; ++i) {
      pool.post([&pool, &done] {
        ++done;
        pool.post([&done] { ++done; });
      });
    }
  }
  EXPECT_EQ(done, 8 + 40);
}

// However many tasks hang, the pool stops at its bound: `try_post` refuses
// what no worker can take now, and `post` queues it for the next free one.
TEST(ThreadPool, NeverGrowsBeyondItsBound) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done = 0;
  {
    ThreadPool pool(1, 10ms, 4);
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(pool.try_post([released, &done] { released.wait(); ++done; })) << i;
    }
    EXPECT_FALSE(pool.try_post([&done] { done += 100; }));
    for (int i = 0; i < 20; ++i) pool.post([released, &done] { released.wait(); ++done; });
    EXPECT_EQ(pool.size(), 4u);
    release.set_value();
  }
  EXPECT_EQ(done, 24) << "the refused task never ran; the queued ones all did";
}

// Work beside the pool runs on the pool's small stack, not the process
// default, and is joined, whoever ends first.
TEST(SideThread, RunsOnTheSmallStackAndIsJoined) {
  std::size_t stack_bytes = 0;
  std::atomic<bool> ran = false;
  {
    auto thread = kestrin_common::SideThread::start([&] {
      pthread_attr_t attr;
      ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
      ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack_bytes), 0);
      pthread_attr_destroy(&attr);
      ran = true;
    });
    ASSERT_TRUE(thread) << thread.error().message();
    kestrin_common::SideThread moved = std::move(*thread);
    EXPECT_FALSE(thread->joinable());
    EXPECT_TRUE(moved.joinable());
  }
  EXPECT_TRUE(ran) << "the destructor joined the thread";
  EXPECT_EQ(stack_bytes, ThreadPool::kStackBytes);
}

}  // namespace
