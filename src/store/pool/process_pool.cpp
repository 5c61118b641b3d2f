#include "store/pool/process_pool.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "store/pool/fork_safe_lock.h"
#include "store/pool/parallel_loop.h"
#include "store/pool/pool_start.h"
#include "store/pool/start_retry.h"
#include "store/pool/worker_count.h"

namespace tarnu_vec {
namespace {

std::mutex pool_start_mutex;
std::atomic<WorkPool*> made_pool{nullptr};  // made by the first start; lives until the process ends
StartRetry next_start;                      // tried and set under pool_start_mutex
std::atomic<bool> pool_lost_by_fork{false};

void on_fork_in_child() {
  // A pool that never had a worker has nothing the fork lost: the child may start it.
  const WorkPool* pool = made_pool.load(std::memory_order_relaxed);
  if (pool != nullptr && pool->workers() > 0) pool_lost_by_fork.store(true);
}

WorkPool* with_workers(WorkPool* pool) { return pool != nullptr && pool->workers() > 0 ? pool : nullptr; }

// With pool_start_mutex held: makes the pool if need be, and starts the
// workers it lacks where a try is due.
WorkPool* start_missing_workers() {
  WorkPool* pool = made_pool.load(std::memory_order_relaxed);
  if (pool == nullptr) {
    // Published once its first start has ended: callers meanwhile wait for it.
    auto made = std::make_unique<WorkPool>(configured_worker_count());
    next_start.tried(start_workers(*made) > 0);
    pool = made.release();
    made_pool.store(pool, std::memory_order_release);
  } else if (const std::size_t before = pool->workers(); before < pool->capacity() && next_start.due()) {
    next_start.tried(start_workers(*pool) > before);
  }
  return with_workers(pool);
}

// A pool not made yet, or with fewer workers than it should have. Workers are
// added only by a thread about to hand a loop over, never by a task of a
// running loop, and only while a try is due.
WorkPool* pool_short_of_workers(WorkPool* pool) {
  if (pool != nullptr && (WorkPool::current_worker() != nullptr || !next_start.due())) return with_workers(pool);
  std::unique_lock<std::mutex> starting(pool_start_mutex, std::defer_lock);
  if (pool == nullptr) {
    starting.lock();  // the first start: worth the few ms of waiting for it
  } else if (!starting.try_lock()) {
    return with_workers(pool);  // another thread is adding workers: go on with those there are
  }
  return start_missing_workers();
}

}  // namespace

WorkPool* process_pool() {
  if (pool_lost_by_fork.load(std::memory_order_relaxed)) return nullptr;
  WorkPool* pool = made_pool.load(std::memory_order_acquire);
  if (pool != nullptr && pool->workers() == pool->capacity()) return pool;
  return pool_short_of_workers(pool);
}

void keep_pool_usable_across_fork() { keep_usable_across_fork<pool_start_mutex, on_fork_in_child>(); }

}  // namespace tarnu_vec
