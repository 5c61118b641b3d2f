#include "store/pool/parallel_loop.h"

#include <cxxabi.h>

#include <algorithm>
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

// One loop, on the stack of the worker that waits for it.
struct LoopJob {
  void* context;
  RangeBody body;
  std::size_t grain;
  WorkPool& pool;
  TaskCount parts;
  FirstFault fault;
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

// Runs a loop on this worker and the idle ones; while it waits for its other
// parts, this worker runs other queued tasks.
void run_loop(WorkPool& pool, std::size_t count, std::size_t grain, void* context, RangeBody body) {
  LoopJob job{context, body, grain, pool, {}, {}};
  run_split(job, 0, count);
  pool.wait_for(job.parts);
  job.fault.rethrow();
}

// Runs work() on a worker; the calling thread sleeps until it has ended.
// `workers_wanted`: how many workers it can keep busy.
template <class Work>
void hand_over_and_wait(WorkPool& pool, std::size_t workers_wanted, Work&& work) {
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
  pool.hand_over(handed, workers_wanted);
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
    run_loop(*pool, count, grain, context, body);
  } else {
    const std::size_t parts = count / grain + (count % grain != 0 ? 1 : 0);
    hand_over_and_wait(*pool, std::min(parts, pool->workers()), [&] { run_loop(*pool, count, grain, context, body); });
  }
}

void run_on_pool(void* context, void (*body)(void* context)) {
  WorkPool* pool = process_pool();
  if (pool == nullptr || WorkPool::current_worker() != nullptr) {
    body(context);
    return;
  }
  hand_over_and_wait(*pool, 1, [&] { body(context); });
}

}  // namespace tarnu_vec
