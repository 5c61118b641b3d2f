#include "store/pool/parallel_loop.h"

#include <cxxabi.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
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
#include "store/pool/fork_safe_lock.h"
#include "store/pool/setting_report.h"

#if defined(TARNU_VEC_MARK_HANDOFFS)
#include <sanitizer/tsan_interface.h>
#endif

namespace tarnu_vec {
namespace {

constexpr const char* WORKER_COUNT_VARIABLE = "TARNU_VEC_THREADS";
constexpr std::size_t MAX_WORKERS = 65535;
// More workers than this per logical processor only wait for each other.
constexpr std::size_t MAX_WORKERS_PER_PROCESSOR = 4;

// The digits of a positive decimal integer, saturating far above any worker
// count; 0 for anything else (a sign, a prefix, a space, nothing at all).
std::uint64_t positive_decimal(const char* text) {
  constexpr std::uint64_t SATURATED = 1'000'000'000;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
    value = std::min(value * 10 + static_cast<std::uint64_t>(*c - '0'), SATURATED);
  }
  return value;
}

// One worker per logical processor, or TARNU_VEC_THREADS up to a few per
// processor; a value refused or capped is answered on standard error.
std::size_t configured_worker_count() {
  const int concurrency = tbb::info::default_concurrency();
  const std::size_t processors = std::clamp<std::size_t>(concurrency > 0 ? concurrency : 1, 1, MAX_WORKERS);
  const char* text = std::getenv(WORKER_COUNT_VARIABLE);
  if (text == nullptr) return processors;
  const std::uint64_t wanted = positive_decimal(text);
  if (wanted == 0) {
    // Many set -1 or 0 for "every processor" out of habit: that is the default.
    report_setting(WORKER_COUNT_VARIABLE, text,
                   " is not a positive decimal integer (a number of workers; leave it unset for one per logical "
                   "processor, which -1 or 0 ask for elsewhere): the pool has the default, " +
                       std::to_string(processors) + " workers");
    return processors;
  }
  const std::size_t cap = std::min(MAX_WORKERS_PER_PROCESSOR * processors, MAX_WORKERS);
  if (wanted > cap) {
    report_setting(WORKER_COUNT_VARIABLE, text,
                   " is more than " + std::to_string(MAX_WORKERS_PER_PROCESSOR) + " workers per logical processor (" +
                       std::to_string(processors) + "): the pool has at most " + std::to_string(cap) + " workers");
    return cap;
  }
  return static_cast<std::size_t>(wanted);
}

// Address space that a worker takes beyond its stack once it has run: the
// allocation arena that glibc's malloc gives a thread of its own (64 MB, made
// at its first allocation), then its thread-local data (the exception state
// among them), oneTBB's structures for it and the allocators' first blocks:
// 68.5 MB with its 4 MB stack, measured from /proc/self/status for 4 to 32
// workers. Where an arena cannot be made malloc shares one, but a worker that
// cannot have its stack ends the process, so the probe keeps room for both.
constexpr std::size_t WORKER_MARGIN_BYTES = std::size_t{65} << 20;

// How many threads, up to `wanted`, can be started now with the stack the pool's
// workers get and, beside each, room for the rest of what a worker takes. They
// are all alive at once (each waits at a gate until the last has been tried),
// then end. oneTBB ends the process when a worker cannot be started, and the
// dynamic linker when a worker cannot have its thread-local data, so the pool is
// never made larger.
std::size_t startable_threads(std::size_t wanted) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return 0;
  const std::size_t stack_bytes = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  if (stack_bytes > 0) pthread_attr_setstacksize(&attributes, stack_bytes);
  struct Probe {
    std::mutex gate;
    std::atomic<std::size_t> with_room{0};
  } probe;
  std::vector<pthread_t> started;
  started.reserve(wanted);
  {
    const std::lock_guard<std::mutex> closed(probe.gate);
    auto wait_at_gate = [](void* context) -> void* {
      auto& probe = *static_cast<Probe*>(context);
      void* room = mmap(nullptr, WORKER_MARGIN_BYTES, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (room != MAP_FAILED) probe.with_room.fetch_add(1);
      { const std::lock_guard<std::mutex> passed(probe.gate); }
      if (room != MAP_FAILED) munmap(room, WORKER_MARGIN_BYTES);
      return nullptr;
    };
    while (started.size() < wanted) {
      pthread_t thread;
      if (pthread_create(&thread, &attributes, wait_at_gate, &probe) != 0) break;
      started.push_back(thread);
    }
  }
  for (pthread_t thread : started) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  return probe.with_room.load();
}

// Done once on each worker, on its first task: throwing and catching one
// exception makes the thread's exception state, thread-local data of the C++
// runtime that is allocated on first use, where a failure ends the process.
// Initial-exec: the flag is in the static TLS reserve, which a thread has from
// its start.
[[gnu::tls_model("initial-exec")]] thread_local bool worker_set_up = false;
struct WorkerSetUpProbe {};

void set_up_worker() {
  if (worker_set_up) return;
  try {
    throw WorkerSetUpProbe{};
  } catch (const WorkerSetUpProbe&) {
  }
  worker_set_up = true;
}

// Sleeps in the kernel while `word` holds `expected` (until `timeout`, if any).
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* timeout) {
  syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}
// Wakes up to `sleepers` threads sleeping on `word`.
void futex_wake(std::atomic<std::uint32_t>& word, int sleepers) {
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, sleepers, nullptr, nullptr, 0);
}

// How long the pool's start waits for its workers to gather: far more than
// starting them takes, but oneTBB may be held to fewer workers by another user
// of it in the process.
constexpr std::chrono::seconds GATHERING_TIMEOUT{10};

// Brings every worker into the arena at once, each setting itself up, so that
// all are started now, right after the probe found room for them, rather than
// one by one at later calls, when the room may be gone. Each worker's task waits
// for the last to arrive, so no worker runs two of them. A task that comes after
// the wait has been given up sets its worker up and ends.
void gather_every_worker(tbb::task_arena& arena, std::size_t workers) {
  struct Gathering {
    std::atomic<std::uint32_t> arrived{0};
    std::atomic<std::uint32_t> released{0};
  };
  auto gathering = std::make_shared<Gathering>();
  const auto count = static_cast<std::uint32_t>(workers);
  for (std::uint32_t i = 0; i < count; ++i) {
    arena.enqueue([gathering, count] {
      set_up_worker();
      if (gathering->arrived.fetch_add(1) + 1 == count) futex_wake(gathering->arrived, INT_MAX);
      while (gathering->released.load() == 0) futex_wait(gathering->released, 0, nullptr);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + GATHERING_TIMEOUT;
  for (std::uint32_t arrived; (arrived = gathering->arrived.load()) < count;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    futex_wait(gathering->arrived, arrived, &timeout);
  }
  gathering->released.store(1);
  futex_wake(gathering->released, INT_MAX);
}

class Pool {
 public:
  explicit Pool(std::size_t workers)
      : workers_(workers),
        // The external thread only hands loops over, so the arena's slots all
        // go to workers: allow one more thread than workers in the process.
        parallelism_(tbb::global_control::max_allowed_parallelism, workers_ + 1),
        arena_(static_cast<int>(workers_), 0) {
    arena_.initialize();
    gather_every_worker(arena_, workers_);
  }

  std::size_t workers() const { return workers_; }
  tbb::task_arena& arena() { return arena_; }

 private:
  std::size_t workers_;
  tbb::global_control parallelism_;
  tbb::task_arena arena_;
};

// Guarded by pool_start_mutex.
std::size_t configured_workers = 0;  // read once, when a start is first tried
bool pool_start_begun = false;       // oneTBB may have threads from here on

// Null while no worker thread can be started (loops then run on the calling
// thread, and a later loop tries again). A pool that cannot be started for
// another reason is a fault (a later call tries again too).
Pool* start_pool() {
  if (configured_workers == 0) configured_workers = configured_worker_count();
  const std::size_t workers = startable_threads(configured_workers);
  if (workers == 0) return nullptr;
  pool_start_begun = true;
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

// oneTBB's workers do not survive fork(): a child of a process whose pool had
// begun to start runs every loop on its calling thread. The start mutex is held
// across a start and across fork(), so a child never finds a start under way.
std::atomic<bool> pool_lost_by_fork{false};
void on_fork_in_child() {
  if (pool_start_begun) pool_lost_by_fork.store(true);
}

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
  RunningPoolTask() {
    set_up_worker();  // a worker that missed the gathering, should one
    ++running_pool_tasks;
  }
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

// A task group whose offer of a task gives the task's count back when oneTBB
// cannot allocate or queue the task, so that waiting for the group still ends.
class LoopParts : public tbb::task_group {
 public:
  template <class Task>
  bool offer(Task&& task) {
    try {
      run(std::forward<Task>(task));
      return true;
    } catch (const std::bad_alloc&) {
      m_wait_ctx.release();  // taken by run() before it allocates
      return false;
    }
  }
};

// One loop: all its parts run in one task group, so that a split costs one
// task handed to the pool and nothing more.
struct LoopJob {
  void* context;
  RangeBody body;
  std::size_t grain;
  LoopParts* parts;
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
// to idle workers, the first runs here. A half that cannot be offered for want of
// memory runs here too, unsplit. Nothing is thrown out of a task into oneTBB,
// which would have to allocate to carry it.
void run_split(const LoopJob& job, std::size_t begin, std::size_t end) {
  while (end - begin > job.grain) {
    const std::size_t middle = begin + (end - begin) / 2;
    hand_off(job.parts);
    const bool offered = job.parts->offer([job, middle, end] {
      take_over(job.parts);
      {
        const RunningPoolTask running;
        run_split(job, middle, end);
      }
      hand_off(job.fault);
    });
    if (!offered) break;
    end = middle;
  }
  run_part(job, begin, end);
}

// Runs a loop on this worker and the idle ones; while it waits for its other
// parts, this thread runs other waiting tasks.
void run_loop(std::size_t count, std::size_t grain, void* context, RangeBody body) {
  LoopParts parts;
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
    futex_wake(raised_, 1);
  }
  void wait() {
    while (raised_.load(std::memory_order_acquire) == 0) futex_wait(raised_, 0, nullptr);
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

void keep_pool_usable_across_fork() { keep_usable_across_fork<pool_start_mutex, on_fork_in_child>(); }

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
