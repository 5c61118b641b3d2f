// The process's one pool: started by the first call that needs it, and given
// up in a forked child.
//
// A start that gets no worker at all leaves no pool (loops run on the calling
// thread), and the next call tries again; a start that gets some workers keeps
// them for the life of the process. fork() waits for a start under way (the
// start's lock is held across it, store/pool/fork_safe_lock.h), so a child
// finds the pool started or not; a child of a process whose pool had started
// has none, as the workers do not survive the fork.
#pragma once

#include "store/pool/work_pool.h"

namespace tarnu_vec {

// The pool, started if need be; null where loops run on the calling thread.
WorkPool* process_pool();

}  // namespace tarnu_vec
