// The pool's workers and how they share work.
//
// Each worker has a queue of tasks of its own: it takes the newest of them
// itself, and an idle worker takes the oldest from another's (the larger halves
// of a split loop). Threads outside the pool hand over root tasks, which only an
// idle worker takes: a worker waiting for its tasks runs other queued tasks, but
// never starts another call. A worker that finds nothing spins briefly, then
// sleeps in the kernel until work is queued (or, while it waits, until its
// tasks are done). The pool never allocates once made, and never creates
// threads: they are started into it one by one (store/pool/pool_start.h), also
// while other threads' loops run on the workers it has.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tarnu_vec {

class WorkPool;
struct Worker;

// The tasks that one waiting thread has queued and not yet seen end.
class TaskCount {
 public:
  TaskCount();  // on a worker: the one that waits (WorkPool::wait_for)
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;

 private:
  friend class WorkPool;
  std::atomic<std::uint32_t> pending_{0};
  Worker* waiter_;
};

// A queued task: runs run(context, begin, end). Nothing may be thrown out of it.
struct Task {
  void (*run)(void* context, std::size_t begin, std::size_t end);
  void* context;
  std::size_t begin;
  std::size_t end;
  TaskCount* count;
};

// Work handed over from outside the pool; it lives until run() has returned,
// and must not be touched by the pool after that.
struct RootTask {
  void (*run)(RootTask& self);
  RootTask* next = nullptr;
};

enum class Sleep : int { AWAKE, IDLE, WAITING };

// A lock held for a few instructions at a time: a waiter spins rather than
// sleeping in the kernel, which would cost more than the wait.
class QueueLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) pause();
    }
  }
  bool try_lock() { return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire); }
  void unlock() { held_.store(false, std::memory_order_release); }
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

 private:
  std::atomic<bool> held_{false};
};

// One worker's queue and its place to sleep.
struct alignas(64) Worker {
  // Deep enough for a split of every level of the nested loops; a task that
  // finds it full runs where it was split instead.
  static constexpr std::size_t QUEUE_SLOTS = 256;

  QueueLock queue_lock;
  std::array<Task, QUEUE_SLOTS> queue;  // ring, oldest at `oldest`, guarded by queue_lock
  std::size_t oldest = 0;                // guarded by queue_lock
  std::size_t newest_end = 0;            // guarded by queue_lock
  std::atomic<std::size_t> queued{0};    // read unlocked, to skip empty queues
  std::atomic<std::uint32_t> wake_word{0};
  std::atomic<Sleep> sleep{Sleep::AWAKE};
};

class WorkPool {
 public:
  // Room for up to `capacity` workers; none run yet.
  explicit WorkPool(std::size_t capacity);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t workers() const { return workers_.load(std::memory_order_acquire); }

  // The life of worker `index` (the next after those admitted), on its own
  // thread: it serves as soon as it is admitted, and never returns.
  [[noreturn]] void serve(std::size_t index);
  // Counts worker `index` in; the workers are admitted in order.
  void admit(std::size_t index);

  // The pool's worker running the calling thread, or null.
  static Worker* current_worker();

  // On a worker: queues a task counted in `count` for any worker to take;
  // false (and nothing queued) when this worker's queue is full.
  bool offer(const Task& task);
  // On the worker of `count`: runs queued tasks until every task counted in
  // `count` has ended.
  void wait_for(TaskCount& count);

  // Off the pool: queues the `count` root tasks chained from `first` (by
  // `next`, the last one's null) for idle workers, oldest first, and wakes as
  // many sleeping idle ones at once.
  void hand_over(RootTask& first, std::size_t count);

 private:
  bool take_queued(Worker& me, bool roots);
  bool steal(Worker& me, Task& task);
  RootTask* take_root();
  bool work_visible(bool roots) const;
  void run(const Task& task);
  template <class Done>
  void sleep_until(Worker& me, Sleep kind, Done done);
  bool wake_one(bool idle_only);
  static void wake(Worker& worker);

  std::size_t capacity_;
  std::unique_ptr<Worker[]> slots_;
  std::atomic<std::size_t> workers_{0};
  std::atomic<int> sleepers_{0};
  QueueLock roots_lock;
  RootTask* first_root_ = nullptr;  // guarded by roots_lock
  RootTask* last_root_ = nullptr;   // guarded by roots_lock
  std::atomic<std::size_t> roots_queued_{0};
};

}  // namespace tarnu_vec
