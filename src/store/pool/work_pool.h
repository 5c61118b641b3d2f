// The pool's workers and how they share work.
//
// Each worker has a queue of tasks of its own: it takes the newest of them
// itself, and an idle worker takes the oldest from another's (the larger halves
// of a split loop). Threads outside the pool hand over root tasks, which only an
// idle worker takes: a worker waiting for its tasks runs other queued tasks, but
// never starts another call. The k-th root task of a hand-over is meant for the
// k-th worker, so that a call's parts meet the same workers call after call, and
// with them the data those workers' caches kept from the call before; another
// idle worker takes it when the one it is meant for is busy or asleep, or has
// left it lying for a moment. A worker that finds nothing spins briefly, then
// sleeps in the kernel until work is queued (or, while it waits, until its
// tasks are done). The pool never allocates once made, and never creates
// threads: they are started into it one by one (store/pool/pool_start.h), also
// while other threads' loops run on the workers it has.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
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
  std::chrono::steady_clock::time_point handed_at{};  // set by the pool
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

// Root tasks in the order they were handed over.
class RootList {
 public:
  void append(RootTask& root) {
    const std::lock_guard<QueueLock> locked(lock_);
    root.next = nullptr;
    if (last_ == nullptr) {
      first_ = &root;
      oldest_at_.store(root.handed_at.time_since_epoch().count());
    } else {
      last_->next = &root;
    }
    last_ = &root;
    size_.fetch_add(1);
  }
  // The oldest, or null.
  RootTask* take() {
    if (empty()) return nullptr;
    const std::lock_guard<QueueLock> locked(lock_);
    RootTask* root = first_;
    if (root == nullptr) return nullptr;
    first_ = root->next;
    if (first_ == nullptr) last_ = nullptr;
    if (first_ != nullptr) oldest_at_.store(first_->handed_at.time_since_epoch().count());
    size_.fetch_sub(1);
    return root;
  }
  bool empty() const { return size_.load() == 0; }
  // When the oldest was handed over; read without the lock, so while roots
  // come and go it may be another's (and for an empty list, a past one's).
  std::chrono::steady_clock::time_point oldest_handed_at() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(oldest_at_.load()));
  }

 private:
  QueueLock lock_;
  RootTask* first_ = nullptr;  // guarded by lock_
  RootTask* last_ = nullptr;   // guarded by lock_
  std::atomic<std::size_t> size_{0};
  std::atomic<std::chrono::steady_clock::rep> oldest_at_{0};
};

// One worker's queues and its place to sleep.
struct alignas(64) Worker {
  // Deep enough for a split of every level of the nested loops; a task that
  // finds it full runs where it was split instead.
  static constexpr std::size_t QUEUE_SLOTS = 256;

  QueueLock queue_lock;
  std::array<Task, QUEUE_SLOTS> queue;  // ring, oldest at `oldest`, guarded by queue_lock
  std::size_t oldest = 0;                // guarded by queue_lock
  std::size_t newest_end = 0;            // guarded by queue_lock
  std::atomic<std::size_t> queued{0};    // read unlocked, to skip empty queues
  RootList roots;                        // the root tasks meant for this worker
  // When it last looked for work while idle (steady-clock ticks); 0 while it
  // runs a task, or has been woken and not looked yet.
  std::atomic<std::chrono::steady_clock::rep> last_look{0};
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

  // Off the pool: queues the root tasks chained from `first` (by `next`, the
  // last one's null), the k-th meant for worker k (modulo the workers), and
  // wakes the sleeping ones they are meant for at once, or, for a root meant
  // for a busy worker, another idle one.
  void hand_over(RootTask& first);

 private:
  bool take_queued(Worker& me, bool roots);
  bool steal(Worker& me, Task& task);
  RootTask* take_root(Worker& me);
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
};

}  // namespace tarnu_vec
