// The worker pool the split's writers and the pack's blocks run on: every task is run once, by a
// worker that knows its index and so owns what is kept under it; a single worker takes the tasks
// in the order they were handed over; a batch of items is done, each item once, when the call
// returns. ThreadSanitizer runs these too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

#include "common/worker_pool.hpp"

namespace {

// Each task notes the worker that ran it, and counts itself in that worker's own tally: a plain
// int, safe only where no two threads are ever given one index.
class Tally final : public druvisk::WorkerPool<std::size_t>::Runner {
 public:
  Tally(std::size_t tasks, int workers)
      : ran_by(tasks, -1), per_worker(static_cast<std::size_t>(workers), 0) {}

  void run(const std::size_t& task, int worker) override {
    ran_by[task] = worker;
    ++per_worker[static_cast<std::size_t>(worker)];
    if (per_worker.size() == 1) order.push_back(task);  // in turn only where one runs them all
  }

  std::vector<int> ran_by;
  std::vector<int> per_worker;
  std::vector<std::size_t> order;
};

TEST(Threads, EachTaskRunsOnceOnAWorkerOfItsOwnIndex) {
  constexpr std::size_t TASKS = 2000;
  constexpr std::size_t AT_ONCE = 64;
  for (const int workers : {1, 3, 8}) {
    Tally tally(TASKS, workers);
    {
      druvisk::WorkerPool<std::size_t> pool(workers, AT_ONCE, tally);
      EXPECT_EQ(pool.count(), workers);
      for (std::size_t first = 0; first < TASKS; first += AT_ONCE) {
        pool.hand_over(std::min(AT_ONCE, TASKS - first), [&](std::size_t i) { return first + i; });
        pool.wait_until_idle();
      }
    }
    int total = 0;
    for (const int n : tally.per_worker) total += n;
    EXPECT_EQ(total, static_cast<int>(TASKS)) << workers << " workers";
    for (std::size_t t = 0; t < TASKS; ++t) {
      ASSERT_GE(tally.ran_by[t], 0) << "task " << t << " never ran, " << workers << " workers";
      ASSERT_LT(tally.ran_by[t], workers) << "task " << t;
    }
    if (workers == 1) {
      std::vector<std::size_t> in_turn(TASKS);
      for (std::size_t t = 0; t < TASKS; ++t) in_turn[t] = t;
      EXPECT_EQ(tally.order, in_turn);
    }
  }
}

TEST(Threads, AStoppedPoolTakesNoMoreTasks) {
  Tally tally(10, 2);
  druvisk::WorkerPool<std::size_t> pool(2, 10, tally);
  pool.stop();
  pool.hand_over(10, [](std::size_t i) { return i; });
  pool.stop();
  for (const int worker : tally.ran_by) EXPECT_EQ(worker, -1);
}

TEST(Threads, EveryItemOfABatchRunsOnceBeforeTheCallReturns) {
  for (const int threads : {1, 2, 5}) {
    druvisk::ParallelItems items(threads);
    for (const std::size_t count :
         {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
      std::vector<std::atomic<int>> runs(count);
      items.for_each(count, [&](std::size_t i) { ++runs[i]; });
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(runs[i].load(), 1)
            << "item " << i << " of " << count << ", " << threads << " threads";
      }
    }
  }
}

TEST(Threads, ItemsWithoutThreadsRunInTurn) {
  std::vector<std::size_t> order;
  druvisk::for_each_item(nullptr, 5, [&](std::size_t i) { order.push_back(i); });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

}  // namespace
