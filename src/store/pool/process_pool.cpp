#include "store/pool/process_pool.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "store/pool/fork_safe_lock.h"
#include "store/pool/parallel_loop.h"
#include "store/pool/pool_start.h"
#include "store/pool/worker_count.h"

namespace tarnu_vec {
namespace {

std::mutex pool_start_mutex;
std::size_t configured_workers = 0;      // read once, when a start is first tried; guarded by pool_start_mutex
std::atomic<WorkPool*> started_pool{nullptr};  // lives until the process ends
std::atomic<bool> pool_lost_by_fork{false};

void on_fork_in_child() {
  if (started_pool.load(std::memory_order_relaxed) != nullptr) pool_lost_by_fork.store(true);
}

WorkPool* start_pool() {
  if (configured_workers == 0) configured_workers = configured_worker_count();
  auto pool = std::make_unique<WorkPool>(configured_workers);
  if (start_workers(*pool) == 0) return nullptr;
  return pool.release();
}

}  // namespace

WorkPool* process_pool() {
  if (pool_lost_by_fork.load(std::memory_order_relaxed)) return nullptr;
  if (WorkPool* pool = started_pool.load(std::memory_order_acquire)) return pool;
  const std::lock_guard<std::mutex> starting(pool_start_mutex);
  WorkPool* pool = started_pool.load(std::memory_order_relaxed);
  if (pool == nullptr) {
    pool = start_pool();
    started_pool.store(pool, std::memory_order_release);
  }
  return pool;
}

void keep_pool_usable_across_fork() { keep_usable_across_fork<pool_start_mutex, on_fork_in_child>(); }

}  // namespace tarnu_vec
