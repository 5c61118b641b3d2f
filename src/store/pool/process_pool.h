// The process's one pool: started by the first call that needs it, topped up
// by later calls while it is short of workers, and given up in a forked child.
//
// A start that gets fewer workers than the pool should have keeps those it got
// for the life of the process, and a later call tries to start the rest: only a
// thread outside the pool, about to hand a loop over, and only now and then
// while tries keep failing (store/pool/start_retry.h), so that a busy caller
// does not pay for them. While the pool has no worker at all, loops run on the
// calling thread. fork() waits for a start under way (the start's lock is held
// across it, store/pool/fork_safe_lock.h), so a child finds every worker
// started or not; a child of a process whose pool had a worker has no pool, as
// the workers do not survive the fork.
#pragma once

#include "store/pool/work_pool.h"

namespace tarnu_vec {

// The pool, started if need be; null where loops run on the calling thread.
WorkPool* process_pool();

}  // namespace tarnu_vec
