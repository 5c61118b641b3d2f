// Parallel loops on the process-wide work-stealing pool (store/pool/work_pool.h).
//
// A loop over n items splits them in halves (the first half of m items is the
// first m/2) until a part is small enough to be one task, which handles its
// items in order on one thread. Loops of 0 or 1 items run on the calling thread,
// and so do loops over shard batches whose items all lie in one batch.
// A thread outside the pool (the interpreter thread) hands the loop over
// already cut in halves, one part for each worker (each part splits on as its
// worker finds others idle), wakes as many idle workers, and sleeps until the
// last part has ended, running no task itself; a loop started inside a task
// runs its first half itself and, while it waits for the second, runs other
// waiting tasks, so nested loops never leave every worker blocked.
//
// A Fault in a task ends that task; the loop's other tasks run to their end, and
// then the fault of the lowest-numbered faulting item is rethrown to the caller.
//
// The pool has one worker per logical processor, or TARNU_VEC_THREADS workers
// (store/pool/worker_count.h), but no more than could be started so far
// (store/pool/pool_start.h). While no worker thread can be started at all, and
// in a process forked after the pool started, loops run on the calling thread
// (store/pool/process_pool.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnu_vec {

// Handles items [begin, end) in order; may throw Fault.
using RangeBody = void (*)(void* context, std::size_t begin, std::size_t end);

// The core loop: `grain` is the largest part that is not split further
// (0 lets the pool choose from its size).
void run_parallel_range(std::size_t count, std::size_t grain, void* context, RangeBody body);

// Runs one function on a pool worker while the calling thread sleeps (it runs
// on the calling thread where no pool can be used).
void run_on_pool(void* context, void (*body)(void* context));

// The pool's number of workers (creates the pool).
std::size_t pool_worker_count();

// Registers the fork handlers of the pool's start (store/pool/fork_safe_lock.h), so
// that fork() waits for a start under way; once, when the module initialises.
void keep_pool_usable_across_fork();

// Calls item(i) for every i in [0, count).
template <class ItemFunction>
void parallel_for(std::size_t count, ItemFunction&& item, std::size_t grain = 1) {
  using F = std::remove_reference_t<ItemFunction>;
  run_parallel_range(count, grain, const_cast<void*>(static_cast<const void*>(&item)),
                     [](void* context, std::size_t begin, std::size_t end) {
                       F& f = *static_cast<F*>(context);
                       for (std::size_t i = begin; i < end; ++i) f(i);
                     });
}

// One result per item, in item order.
template <class Result, class ItemFunction>
std::vector<Result> parallel_map(std::size_t count, ItemFunction&& item, std::size_t grain = 1) {
  std::vector<Result> results(count);
  parallel_for(count, [&](std::size_t i) { results[i] = item(i); }, grain);
  return results;
}

// The loop over shard batches: item(shard) for every batch, one result per
// batch, in batch order. A task given an empty batch returns at once without a
// transaction, so a loop whose items all lie in one batch does the work of a
// loop of one item and, like one, runs on the calling thread: the hand-over to
// the pool and the caller's wake-up cost several times a one-record read. The
// empty batches' tasks run there too, in order, so results and faults are
// those of the pool's loop. Batches with items in two or more shards go to the pool.
template <class Result, class Batch, class ItemFunction>
std::vector<Result> parallel_map_batches(const std::vector<Batch>& batches, ItemFunction&& item) {
  std::size_t with_items = 0;
  for (const Batch& batch : batches) with_items += batch.empty() ? 0 : 1;
  if (with_items > 1) return parallel_map<Result>(batches.size(), item);
  std::vector<Result> results(batches.size());
  for (std::size_t shard = 0; shard < batches.size(); ++shard) results[shard] = item(shard);
  return results;
}

// The sum of the items' results, wrapping on overflow.
template <class ItemFunction>
std::uint64_t parallel_sum(std::size_t count, ItemFunction&& item) {
  std::vector<std::uint64_t> parts = parallel_map<std::uint64_t>(count, item);
  std::uint64_t sum = 0;
  for (std::uint64_t part : parts) sum += part;
  return sum;
}

// Runs a function on the pool (see run_on_pool) and returns its result.
template <class Result, class Function>
Result on_pool(Function&& function) {
  struct Context {
    Function* function;
    Result result;
  } context{&function, Result{}};
  run_on_pool(&context, [](void* c) {
    auto* ctx = static_cast<Context*>(c);
    ctx->result = (*ctx->function)();
  });
  return std::move(context.result);
}

}  // namespace tarnu_vec
