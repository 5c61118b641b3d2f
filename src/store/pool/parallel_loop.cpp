#include "store/pool/parallel_loop.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <mutex>

#include "store/pool/futex.h"
#include "store/pool/process_pool.h"
#include "store/pool/work_pool.h"

namespace tarnu_vec {
namespace {

// The fault of a loop's part that begins first. Parts are disjoint runs of
// items in order, so that part holds the lowest-numbered faulting item. Its
// mutex needs no fork handlers: only the loop's workers take it, and a child
// has none of them (the loop's caller sleeps until they are done).
class FirstFault {
 public:
  void keep(std::size_t begin, std::exception_ptr fault) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!fault_ || begin < begin_) {
      begin_ = begin;
      fault_ = std::move(fault);
    }
  }
  // After every part has ended.
  void rethrow() const {
    if (fault_) std::rethrow_exception(fault_);
  }

 private:
  std::mutex mutex_;
  std::size_t begin_ = 0;
  std::exception_ptr fault_;
};

// The most parts that a thread outside the pool hands a loop over in: one
// for each worker, up to this many; the parts split further on the pool.
constexpr std::size_t MOST_HANDED_PARTS = 64;

// One part of a loop, on the stack of the worker that waits for its halves.
struct LoopJob {
  void* context;
  RangeBody body;
  std::size_t grain;
  WorkPool& pool;
  FirstFault& fault;  // the loop's, shared by all its parts
  TaskCount parts;
};

void run_part(LoopJob& job, std::size_t begin, std::size_t end) {
  try {
    job.body(job.context, begin, end);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    job.fault.keep(begin, std::current_exception());
  }
}

// Splits [begin, end) in halves down to the grain; each second half is offered
// to idle workers, the first runs here. A half that finds this worker's queue
// full runs here too, unsplit.
void run_split(LoopJob& job, std::size_t begin, std::size_t end) {
  while (end - begin > job.grain) {
    const std::size_t middle = begin + (end - begin) / 2;
    const Task half{[](void* context, std::size_t b, std::size_t e) { run_split(*static_cast<LoopJob*>(context), b, e); },
                    &job, middle, end, &job.parts};
    if (!job.pool.offer(half)) break;
    end = middle;
  }
  run_part(job, begin, end);
}

// Runs the items [begin, end) of a loop on this worker and the idle ones;
// while it waits for its other halves, this worker runs other queued tasks.
// Faults are kept in `fault`.
void run_loop_part(WorkPool& pool, std::size_t begin, std::size_t end, std::size_t grain, void* context,
                   RangeBody body, FirstFault& fault) {
  LoopJob job{context, body, grain, pool, fault, {}};
  run_split(job, begin, end);
  pool.wait_for(job.parts);
}

// Cuts [begin, end) in halves, as run_split would, until there are `wanted`
// parts or the parts are down to the grain; emit(b, e) gets them in order.
template <class Emit>
void cut_in_halves(std::size_t begin, std::size_t end, std::size_t grain, std::size_t wanted, Emit& emit) {
  if (wanted <= 1 || end - begin <= grain) {
    emit(begin, end);
    return;
  }
  const std::size_t middle = begin + (end - begin) / 2;
  cut_in_halves(begin, middle, grain, wanted / 2, emit);
  cut_in_halves(middle, end, grain, wanted - wanted / 2, emit);
}

// A loop handed over from outside the pool, on the stack of the thread that
// sleeps until it is done. Its parts are root tasks, one per worker (or per
// item, where the items are fewer), so that the workers start at once rather
// than each waiting for the one before it to split a part off; the part that
// ends last wakes the caller.
struct HandedLoop {
  void* context;
  RangeBody body;
  std::size_t grain;
  WorkPool& pool;
  FirstFault fault;
  std::atomic<std::size_t> parts_left{0};
  Signal finished;
};

struct HandedPart : RootTask {
  HandedLoop* loop;
  std::size_t begin;
  std::size_t end;
};

void run_handed_part(RootTask& root) {
  auto& part = static_cast<HandedPart&>(root);
  HandedLoop& loop = *part.loop;
  run_loop_part(loop.pool, part.begin, part.end, loop.grain, loop.context, loop.body, loop.fault);
  // The caller may return as soon as the count reaches 0: neither is touched after.
  if (loop.parts_left.fetch_sub(1, std::memory_order_acq_rel) == 1) loop.finished.raise();
}

void hand_over_loop_and_wait(WorkPool& pool, std::size_t count, std::size_t grain, void* context, RangeBody body) {
  HandedLoop loop{context, body, grain, pool, {}, {}, {}};
  std::array<HandedPart, MOST_HANDED_PARTS> parts;
  std::size_t made = 0;
  auto emit = [&](std::size_t begin, std::size_t end) {
    HandedPart& part = parts[made];
    part.run = run_handed_part;
    part.next = nullptr;
    part.loop = &loop;
    part.begin = begin;
    part.end = end;
    if (made > 0) parts[made - 1].next = &part;
    ++made;
  };
  cut_in_halves(0, count, grain, std::min(pool.workers(), MOST_HANDED_PARTS), emit);
  loop.parts_left.store(made, std::memory_order_relaxed);
  pool.hand_over(parts[0]);
  loop.finished.wait();
  loop.fault.rethrow();
}

// Runs work() on a worker; the calling thread sleeps until it has ended.
template <class Work>
void hand_over_and_wait(WorkPool& pool, Work&& work) {
  struct Handed : RootTask {
    Work* work;
    std::exception_ptr fault;
    Signal finished;
  } handed;
  handed.work = &work;
  handed.run = [](RootTask& root) {
    auto& self = static_cast<Handed&>(root);
    try {
      (*self.work)();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      self.fault = std::current_exception();
    }
    self.finished.raise();
  };
  pool.hand_over(handed);
  handed.finished.wait();
  if (handed.fault) std::rethrow_exception(handed.fault);
}

}  // namespace

std::size_t pool_worker_count() {
  WorkPool* pool = process_pool();
  return pool == nullptr ? 1 : pool->workers();
}

void run_parallel_range(std::size_t count, std::size_t grain, void* context, RangeBody body) {
  WorkPool* pool = count <= 1 ? nullptr : process_pool();
  if (pool == nullptr) {
    if (count > 0) body(context, 0, count);
    return;
  }
  if (grain == 0) grain = std::max<std::size_t>(1, count / (4 * pool->workers()));
  if (WorkPool::current_worker() != nullptr) {
    FirstFault fault;
    run_loop_part(*pool, 0, count, grain, context, body, fault);
    fault.rethrow();
  } else {
    hand_over_loop_and_wait(*pool, count, grain, context, body);
  }
}

void run_on_pool(void* context, void (*body)(void* context)) {
  WorkPool* pool = process_pool();
  if (pool == nullptr || WorkPool::current_worker() != nullptr) {
    body(context);
    return;
  }
  hand_over_and_wait(*pool, [&] { body(context); });
}

}  // namespace tarnu_vec
