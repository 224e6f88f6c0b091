// The run's worker threads, the one place the tool starts any: the split's writers and the pack's
// blocks run on them. Each worker has an index, from 0 to the count less one, so that a task can
// use what belongs to the worker that runs it (its buffers, its encoder, its view of the archive)
// without asking anyone. The queue is a ring set up once, so handing tasks over allocates nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace druvisk {

template <typename Task>
class WorkerPool {
 public:
  // What the workers do with a task: run outside the pool's lock, on the worker of that index.
  class Runner {
   public:
    virtual void run(const Task& task, int worker) = 0;

   protected:
    ~Runner() = default;
  };

  // count workers; at most most_queued tasks wait at once (the caller never hands over more).
  WorkerPool(int count, std::size_t most_queued, Runner& runner)
      : runner_(runner), ring_(most_queued > 0 ? most_queued : 1) {
    threads_.reserve(static_cast<std::size_t>(count));
    for (int w = 0; w < count; ++w) threads_.emplace_back([this, w] { serve(w); });
  }
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int count() const { return static_cast<int>(threads_.size()); }

  // n tasks, task_at(0) to task_at(n - 1), taken in that order; as many workers woken as there
  // are tasks, the others sleep on.
  template <typename TaskAt>
  void hand_over(std::size_t n, TaskAt&& task_at) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < n; ++i) {
      ring_[(first_ + queued_) % ring_.size()] = task_at(i);
      ++queued_;
    }
    if (n > 1) {
      work_ready_.notify_all();
    } else {
      work_ready_.notify_one();
    }
  }

  // Returns once no task waits and none is in work.
  void wait_until_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queued_ == 0 && running_ == 0; });
  }

  // No task is taken any more (those waiting are dropped): returns once every worker has stopped.
  // Tasks in work end as their runner has them end.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      work_ready_.notify_all();
    }
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void serve(int worker) {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [&] { return stopping_ || queued_ > 0; });
      if (stopping_) return;
      const Task task = ring_[first_];
      first_ = (first_ + 1) % ring_.size();
      --queued_;
      ++running_;
      lock.unlock();
      runner_.run(task, worker);
      lock.lock();
      if (--running_ == 0 && queued_ == 0) idle_.notify_all();
    }
  }

  Runner& runner_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::vector<Task> ring_;
  std::size_t first_ = 0;
  std::size_t queued_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: the workers start once the rest is set up
};

// A call of something for each item of a batch, by reference to it: typed for the one who gives
// it, and no allocation.
class ItemWork {
 public:
  template <typename Each>
  explicit ItemWork(Each& each)
      : object_(&each),
        call_([](void* object, std::size_t item) { (*static_cast<Each*>(object))(item); }) {}
  void operator()(std::size_t item) const { call_(object_, item); }

 private:
  void* object_;
  void (*call_)(void*, std::size_t);
};

// The items of a batch (ADPCM blocks to make or to decode) run at once on a pool's workers and on
// the thread that asks, each taking the next item not yet taken.
class ParallelItems final : WorkerPool<int>::Runner {
 public:
  // threads in all, the one that asks among them.
  explicit ParallelItems(int threads);

  // Runs each(i) for every i below count and returns once each has run.
  template <typename Each>
  void for_each(std::size_t count, Each&& each) {
    run_batch(count, ItemWork(each));
  }

 private:
  void run_batch(std::size_t count, ItemWork each);
  void run(const int& share, int worker) override;
  void take_items();

  const ItemWork* each_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  WorkerPool<int> pool_;
};

// each(i) for every i below count: on the items' threads where there are some, else in turn.
template <typename Each>
void for_each_item(ParallelItems* threads, std::size_t count, Each&& each) {
  if (threads != nullptr) return threads->for_each(count, each);
  for (std::size_t i = 0; i < count; ++i) each(i);
}

}  // namespace druvisk
