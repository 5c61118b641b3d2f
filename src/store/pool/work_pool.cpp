#include "store/pool/work_pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>

#include "store/pool/futex.h"

namespace tarnu_vec {
namespace {

// How long a worker that finds nothing to do keeps looking before it sleeps in
// the kernel. Between looks it yields its processor, from the first look on: a
// processor is often shared with a thread that has work (the caller taking the
// result of a loop, a worker of the same loop, another process), and a yield
// costs little more than a pause when nothing else waits for it. An idle worker
// looks for longer than the interpreter takes between two calls; a waiting one
// for longer than most of its tasks run, as a wake-up from the kernel costs more
// than either. Looking longer does not pay: on a busy machine the looking
// workers take processors from the working ones.
constexpr std::chrono::microseconds IDLE_SPIN_TIME{200};
constexpr std::chrono::microseconds WAITING_SPIN_TIME{1000};
// A root task meant for a worker that is looking for work waits for it up to
// MEANT_FOR_WAIT before another idle worker takes it: far longer than a look
// takes, far shorter than a wake-up from the kernel. A worker that has not
// looked for LOOK_GAP (a few looks' time) is off its processor, and does not
// keep its roots waiting.
constexpr std::chrono::microseconds MEANT_FOR_WAIT{10};
constexpr std::chrono::microseconds LOOK_GAP{2};

using Clock = std::chrono::steady_clock;

bool looks_for_work(const Worker& worker, Clock::time_point now) {
  return worker.sleep.load(std::memory_order_relaxed) == Sleep::AWAKE &&
         now.time_since_epoch() - Clock::duration(worker.last_look.load(std::memory_order_relaxed)) < LOOK_GAP;
}

void note_look(Worker& worker) { worker.last_look.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

// Initial-exec: a few bytes of the static TLS reserve, which a thread has from
// its start, rather than a block made lazily on first use.
[[gnu::tls_model("initial-exec")]] thread_local Worker* running_worker = nullptr;

// Looks until `found()` or `time` has passed; whether it was found.
template <class Found>
bool spin_for(std::chrono::microseconds time, Found found) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (found()) return true;
    if (std::chrono::steady_clock::now() - start >= time) return false;
    sched_yield();
  }
}

}  // namespace

TaskCount::TaskCount() : waiter_(running_worker) {}

WorkPool::WorkPool(std::size_t capacity) : capacity_(capacity), slots_(new Worker[capacity]) {}

Worker* WorkPool::current_worker() { return running_worker; }

void WorkPool::admit(std::size_t index) { workers_.store(index + 1, std::memory_order_release); }

void WorkPool::serve(std::size_t index) {
  Worker& me = slots_[index];
  running_worker = &me;
  for (;;) {
    if (take_queued(me, true)) continue;
    if (spin_for(IDLE_SPIN_TIME, [&] {
          note_look(me);
          return take_queued(me, true);
        })) {
      continue;
    }
    sleep_until(me, Sleep::IDLE, [&] { return work_visible(true); });
  }
}

bool WorkPool::offer(const Task& task) {
  Worker& me = *running_worker;
  {
    const std::lock_guard<QueueLock> locked(me.queue_lock);
    if (me.newest_end - me.oldest == Worker::QUEUE_SLOTS) return false;
    task.count->pending_.fetch_add(1, std::memory_order_relaxed);
    me.queue[me.newest_end % Worker::QUEUE_SLOTS] = task;
    ++me.newest_end;
    me.queued.store(me.newest_end - me.oldest);
  }
  wake_one(false);
  return true;
}

void WorkPool::wait_for(TaskCount& count) {
  Worker& me = *running_worker;
  auto done = [&] { return count.pending_.load() == 0; };
  while (!done()) {
    if (take_queued(me, false)) continue;
    if (spin_for(WAITING_SPIN_TIME, [&] { return done() || work_visible(false); })) continue;
    sleep_until(me, Sleep::WAITING, [&] { return done() || work_visible(false); });
  }
}

void WorkPool::hand_over(RootTask& first) {
  const std::size_t count = workers();
  const auto now = Clock::now();
  std::size_t handed = 0;
  for (RootTask* root = &first; root != nullptr; ++handed) {
    RootTask* const next = root->next;
    root->handed_at = now;
    slots_[handed % count].roots.append(*root);
    root = next;
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);  // the queueing before the look at who sleeps
  for (std::size_t k = 0; k < std::min(handed, count); ++k) {
    Worker& meant = slots_[k];
    Sleep kind = meant.sleep.load();
    if (kind == Sleep::IDLE && meant.sleep.compare_exchange_strong(kind, Sleep::AWAKE)) {
      sleepers_.fetch_sub(1);
      meant.last_look.store(0);  // others may take its roots until it looks again
      wake(meant);
    } else if (!looks_for_work(meant, now)) {
      wake_one(true);  // it runs or waits for tasks: an idle one is to take its root
    }
  }
}

// Runs one task: this worker's newest, another's oldest, or (when `roots`) the
// oldest root task. Whether there was one.
bool WorkPool::take_queued(Worker& me, bool roots) {
  Task task;
  bool found = false;
  if (me.queued.load(std::memory_order_relaxed) != 0) {
    const std::lock_guard<QueueLock> locked(me.queue_lock);
    if (me.newest_end != me.oldest) {
      --me.newest_end;
      task = me.queue[me.newest_end % Worker::QUEUE_SLOTS];
      me.queued.store(me.newest_end - me.oldest);
      found = true;
    }
  }
  if (found || steal(me, task)) {
    me.last_look.store(0, std::memory_order_relaxed);
    run(task);
    return true;
  }
  if (!roots) return false;
  RootTask* root = take_root(me);
  if (root == nullptr) return false;
  me.last_look.store(0, std::memory_order_relaxed);
  root->run(*root);
  return true;
}

bool WorkPool::steal(Worker& me, Task& task) {
  const std::size_t count = workers();
  const std::size_t mine = static_cast<std::size_t>(&me - slots_.get());
  for (std::size_t step = 1; step < count; ++step) {
    Worker& victim = slots_[(mine + step) % count];
    // A queue that another thread holds is skipped: it is being taken from.
    if (victim.queued.load(std::memory_order_relaxed) == 0 || !victim.queue_lock.try_lock()) continue;
    const std::lock_guard<QueueLock> locked(victim.queue_lock, std::adopt_lock);
    if (victim.newest_end == victim.oldest) continue;
    task = victim.queue[victim.oldest % Worker::QUEUE_SLOTS];
    ++victim.oldest;
    victim.queued.store(victim.newest_end - victim.oldest);
    return true;
  }
  return false;
}

// This worker's oldest root task, else one meant for another worker that is
// busy, asleep or off its processor, or that looks for work but has left it
// lying.
RootTask* WorkPool::take_root(Worker& me) {
  if (RootTask* root = me.roots.take()) return root;
  const std::size_t count = workers();
  const std::size_t mine = static_cast<std::size_t>(&me - slots_.get());
  Clock::time_point now{};  // read once, at the first root found
  for (std::size_t step = 1; step < count; ++step) {
    Worker& other = slots_[(mine + step) % count];
    if (other.roots.empty()) continue;
    if (now == Clock::time_point{}) now = Clock::now();
    // Not a lock taken on the roots of a worker about to take them itself.
    if (looks_for_work(other, now) && now - other.roots.oldest_handed_at() < MEANT_FOR_WAIT) continue;
    if (RootTask* root = other.roots.take()) return root;
  }
  return nullptr;
}

bool WorkPool::work_visible(bool roots) const {
  const std::size_t count = workers();
  for (std::size_t i = 0; i < count; ++i) {
    if (slots_[i].queued.load() != 0 || (roots && !slots_[i].roots.empty())) return true;
  }
  return false;
}

void WorkPool::run(const Task& task) {
  task.run(task.context, task.begin, task.end);
  // The count lives with its waiter, which may return as soon as it reads 0.
  Worker* waiter = task.count->waiter_;
  if (task.count->pending_.fetch_sub(1) != 1) return;
  Sleep waiting = Sleep::WAITING;
  if (waiter->sleep.compare_exchange_strong(waiting, Sleep::AWAKE)) {
    sleepers_.fetch_sub(1);
    wake(*waiter);
  }
}

// Sleeps until woken, unless `done()` already. Whoever changes `sleep` back to
// AWAKE takes the sleeper off the count; a waker bumps the wake word first, so
// a wake-up between the check and the sleep is not lost.
template <class Done>
void WorkPool::sleep_until(Worker& me, Sleep kind, Done done) {
  const std::uint32_t word = me.wake_word.load();
  sleepers_.fetch_add(1);
  me.sleep.store(kind);
  if (!done()) futex_wait(me.wake_word, word);
  if (me.sleep.exchange(Sleep::AWAKE) != Sleep::AWAKE) sleepers_.fetch_sub(1);
}

// Wakes a sleeping worker, if any sleeps: an idle one for a root task, an idle
// or a waiting one for a queued task. Whether one was woken.
bool WorkPool::wake_one(bool idle_only) {
  std::atomic_thread_fence(std::memory_order_seq_cst);  // the queueing before the look at sleepers
  if (sleepers_.load() <= 0) return false;
  const std::size_t count = workers();
  for (std::size_t i = 0; i < count; ++i) {
    Worker& worker = slots_[i];
    Sleep kind = worker.sleep.load(std::memory_order_relaxed);
    if (kind == Sleep::AWAKE || (idle_only && kind == Sleep::WAITING)) continue;
    if (worker.sleep.compare_exchange_strong(kind, Sleep::AWAKE)) {
      sleepers_.fetch_sub(1);
      wake(worker);
      return true;
    }
  }
  return false;
}

void WorkPool::wake(Worker& worker) {
  worker.wake_word.fetch_add(1);
  futex_wake(worker.wake_word, 1);
}

}  // namespace tarnu_vec
