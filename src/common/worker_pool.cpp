#include "common/worker_pool.hpp"

#include <algorithm>

namespace druvisk {

ParallelItems::ParallelItems(int threads)
    : pool_(threads - 1, static_cast<std::size_t>(std::max(threads - 1, 1)), *this) {}

void ParallelItems::run_batch(std::size_t count, ItemWork each) {
  each_ = &each;
  count_ = count;
  next_.store(0, std::memory_order_relaxed);
  // One share of the batch for each worker that has an item to take; the asking thread takes
  // its own.
  const std::size_t shares = std::min(count, static_cast<std::size_t>(pool_.count()));
  pool_.hand_over(shares, [](std::size_t) { return 0; });
  take_items();
  pool_.wait_until_idle();
}

void ParallelItems::run(const int&, int) {
  take_items();
}

void ParallelItems::take_items() {
  for (std::size_t i = next_++; i < count_; i = next_++) (*each_)(i);
}

}  // namespace druvisk
