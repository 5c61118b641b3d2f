#include "store/parallel_loop.h"

#include <cxxabi.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#define TBB_PREVIEW_GLOBAL_CONTROL 1
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "store/fault.h"

#if defined(TARNU_VEC_MARK_HANDOFFS)
#include <sanitizer/tsan_interface.h>
#endif

namespace tarnu_vec {
namespace {

constexpr const char* WORKER_COUNT_VARIABLE = "TARNU_VEC_THREADS";
constexpr std::size_t MAX_WORKERS = 65535;

std::size_t configured_worker_count() {
  if (const char* text = std::getenv(WORKER_COUNT_VARIABLE); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end != nullptr && *end == '\0' && value > 0) return std::min<std::size_t>(value, MAX_WORKERS);
  }
  const int concurrency = tbb::info::default_concurrency();
  return std::clamp<std::size_t>(concurrency > 0 ? concurrency : 1, 1, MAX_WORKERS);
}

// How many threads, up to `wanted`, can be started now with the stack the
// pool's workers get. They are all alive at once (each waits at a gate until the
// last has been tried), then end. oneTBB starts its workers lazily and aborts the
// process when one cannot be started, so the pool is never made larger.
std::size_t startable_threads(std::size_t wanted) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return 0;
  const std::size_t stack_bytes = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  if (stack_bytes > 0) pthread_attr_setstacksize(&attributes, stack_bytes);
  std::mutex gate;
  std::vector<pthread_t> started;
  started.reserve(wanted);
  {
    const std::lock_guard<std::mutex> closed(gate);
    auto wait_at_gate = [](void* gate_mutex) -> void* {
      const std::lock_guard<std::mutex> passed(*static_cast<std::mutex*>(gate_mutex));
      return nullptr;
    };
    while (started.size() < wanted) {
      pthread_t thread;
      if (pthread_create(&thread, &attributes, wait_at_gate, &gate) != 0) break;
      started.push_back(thread);
    }
  }
  for (pthread_t thread : started) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  return started.size();
}

// oneTBB's workers do not survive fork(): a child of a process whose pool had
// started runs every loop on its calling thread.
std::atomic<bool> pool_lost_by_fork{false};
void on_fork_in_child() { pool_lost_by_fork.store(true); }

class Pool {
 public:
  explicit Pool(std::size_t workers)
      : workers_(workers),
        // The external thread only hands loops over, so the arena's slots all
        // go to workers: allow one more thread than workers in the process.
        parallelism_(tbb::global_control::max_allowed_parallelism, workers_ + 1),
        arena_(static_cast<int>(workers_), 0) {
    arena_.initialize();
    pthread_atfork(nullptr, nullptr, on_fork_in_child);
  }

  std::size_t workers() const { return workers_; }
  tbb::task_arena& arena() { return arena_; }

 private:
  std::size_t workers_;
  tbb::global_control parallelism_;
  tbb::task_arena arena_;
};

// Null while no worker thread can be started (loops then run on the calling
// thread, and a later loop tries again). A pool that cannot be started for
// another reason is a fault (a later call tries again too).
Pool* start_pool() {
  const std::size_t workers = startable_threads(configured_worker_count());
  if (workers == 0) return nullptr;
  try {
    return new Pool(workers);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    raise_fault(std::string("the thread pool cannot be started: ") + error.what());
  }
}

std::atomic<Pool*> started_pool{nullptr};  // lives until the process ends
std::mutex pool_start_mutex;

Pool* the_pool() {
  if (pool_lost_by_fork.load()) return nullptr;
  if (Pool* pool = started_pool.load(std::memory_order_acquire)) return pool;
  const std::lock_guard<std::mutex> starting(pool_start_mutex);
  Pool* pool = started_pool.load(std::memory_order_relaxed);
  if (pool == nullptr) {
    pool = start_pool();
    started_pool.store(pool, std::memory_order_release);
  }
  return pool;
}

// How many of our tasks the current thread is running (nested when a waiting
// worker picks up another task). The arena's own thread index cannot tell: once
// the arena is initialised, oneTBB reports an index for the thread that made it
// too, and that thread (the interpreter's) must never run tasks.
// Initial-exec: a few bytes of the static TLS reserve rather than a block made
// lazily per thread, which LeakSanitizer's walk of the threads cannot follow.
[[gnu::tls_model("initial-exec")]] thread_local int running_pool_tasks = 0;

class RunningPoolTask {
 public:
  RunningPoolTask() { ++running_pool_tasks; }
  ~RunningPoolTask() { --running_pool_tasks; }
  RunningPoolTask(const RunningPoolTask&) = delete;
  RunningPoolTask& operator=(const RunningPoolTask&) = delete;
};

bool on_pool_worker() { return running_pool_tasks > 0; }

// libtbb is not built with the race detector, so its hand-offs between threads
// are invisible to it: mark them, from the giving side and the taking side.
#if defined(TARNU_VEC_MARK_HANDOFFS)
void hand_off(void* token) { __tsan_release(token); }
void take_over(void* token) { __tsan_acquire(token); }
#else
void hand_off(void*) {}
void take_over(void*) {}
#endif

// The fault of a loop's part that begins first. Parts are disjoint runs of
// items in order, so that part holds the lowest-numbered faulting item.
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

// One loop: all its parts run in one task group, so that a split costs one
// task handed to the pool and nothing more.
struct LoopJob {
  void* context;
  RangeBody body;
  std::size_t grain;
  tbb::task_group* parts;
  FirstFault* fault;
};

void run_part(const LoopJob& job, std::size_t begin, std::size_t end) {
  try {
    job.body(job.context, begin, end);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    job.fault->keep(begin, std::current_exception());
  }
}

// Splits [begin, end) in halves down to the grain; each second half is offered
// to idle workers, the first runs here.
void run_split(const LoopJob& job, std::size_t begin, std::size_t end) {
  while (end - begin > job.grain) {
    const std::size_t middle = begin + (end - begin) / 2;
    hand_off(job.parts);
    job.parts->run([job, middle, end] {
      take_over(job.parts);
      {
        const RunningPoolTask running;
        run_split(job, middle, end);
      }
      hand_off(job.fault);
    });
    end = middle;
  }
  run_part(job, begin, end);
}

// Runs a loop on this worker and the idle ones; while it waits for its other
// parts, this thread runs other waiting tasks.
void run_loop(std::size_t count, std::size_t grain, void* context, RangeBody body) {
  tbb::task_group parts;
  FirstFault fault;
  run_split(LoopJob{context, body, grain, &parts, &fault}, 0, count);
  parts.wait();
  take_over(&fault);
  fault.rethrow();
}

// A flag that one thread sleeps on in the kernel until another raises it: no
// spinning, and one wake-up where a condition variable can add a second (on its
// mutex, still held by the notifying thread). The raising thread may still be in
// the wake call when the sleeper has returned; the kernel then finds no one
// waiting at that address, as after a mutex is unlocked.
class Signal {
 public:
  void raise() {
    raised_.store(1, std::memory_order_release);
    syscall(SYS_futex, &raised_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  void wait() {
    while (raised_.load(std::memory_order_acquire) == 0) {
      syscall(SYS_futex, &raised_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
  }

 private:
  std::atomic<std::uint32_t> raised_{0};
};

// Runs work() on a worker; the calling thread sleeps until it has ended.
template <class Work>
void hand_over_and_wait(Pool& pool, Work&& work) {
  Signal finished;
  std::exception_ptr fault;
  hand_off(&fault);
  pool.arena().enqueue([&] {
    take_over(&fault);
    {
      const RunningPoolTask running;
      try {
        work();
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        fault = std::current_exception();
      }
    }
    hand_off(&finished);
    finished.raise();
  });
  finished.wait();
  take_over(&finished);
  if (fault) std::rethrow_exception(fault);
}

}  // namespace

std::size_t pool_worker_count() {
  Pool* pool = the_pool();
  return pool == nullptr ? 1 : pool->workers();
}

void run_parallel_range(std::size_t count, std::size_t grain, void* context, RangeBody body) {
  Pool* pool = the_pool();
  if (count <= 1 || pool == nullptr) {
    if (count > 0) body(context, 0, count);
    return;
  }
  if (grain == 0) grain = std::max<std::size_t>(1, count / (4 * pool->workers()));
  if (on_pool_worker()) {
    run_loop(count, grain, context, body);
  } else {
    hand_over_and_wait(*pool, [&] { run_loop(count, grain, context, body); });
  }
}

void run_on_pool(void* context, void (*body)(void* context)) {
  Pool* pool = the_pool();
  if (pool == nullptr || on_pool_worker()) {
    body(context);
    return;
  }
  hand_over_and_wait(*pool, [&] { body(context); });
}

}  // namespace tarnu_vec
