#include "store/pool/pool_start.h"

#include <pthread.h>
#include <sys/mman.h>

#include "store/pool/futex.h"

namespace tarnu_vec {
namespace {

constexpr std::size_t WORKER_STACK_BYTES = std::size_t{4} << 20;

// Address space that a worker takes beyond its stack once it has run: the
// allocation arena that glibc's malloc gives a thread of its own (64 MB, made
// at its first allocation), then its thread-local data (the exception state
// among them) and the allocators' first blocks. A thread that cannot have its
// thread-local data ends the process (in the dynamic linker), so a worker
// starts only where that room is free.
constexpr std::size_t WORKER_MARGIN_BYTES = std::size_t{65} << 20;

bool room_beside_stack() {
  void* room = mmap(nullptr, WORKER_MARGIN_BYTES, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return false;
  munmap(room, WORKER_MARGIN_BYTES);
  return true;
}

// Throwing and catching one exception makes the thread's exception state,
// thread-local data of the C++ runtime that is allocated on first use, where a
// failure ends the process; made now, memory running out later is an error.
struct SetUpProbe {};
void make_exception_state() {
  try {
    throw SetUpProbe{};
  } catch (const SetUpProbe&) {
  }
}

// What a starting worker is told and answers; lives on the starter's stack until
// `answered` is raised.
struct Launch {
  WorkPool* pool;
  std::size_t index;
  bool usable = false;
  Signal answered;
};

void* start_worker(void* context) {
  auto& launch = *static_cast<Launch*>(context);
  WorkPool& pool = *launch.pool;
  const std::size_t index = launch.index;
  const bool usable = room_beside_stack();
  if (usable) make_exception_state();
  launch.usable = usable;
  launch.answered.raise();
  if (usable) pool.serve(index);
  return nullptr;
}

}  // namespace

std::size_t start_workers(WorkPool& pool) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return 0;
  std::size_t started = pool.workers();
  if (pthread_attr_setstacksize(&attributes, WORKER_STACK_BYTES) == 0) {
    while (started < pool.capacity()) {
      Launch launch{&pool, started};
      pthread_t thread;
      if (pthread_create(&thread, &attributes, start_worker, &launch) != 0) break;
      launch.answered.wait();
      if (!launch.usable) {
        pthread_join(thread, nullptr);
        break;
      }
      pthread_detach(thread);
      pool.admit(started);
      ++started;
    }
  }
  pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace tarnu_vec
