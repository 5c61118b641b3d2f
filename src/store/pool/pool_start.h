// Starting the pool's workers.
//
// The threads are created here one by one, each with a 4 MB stack, and each
// first finds 65 MB of address space to spare beside its stack (the 64 MB that
// glibc's malloc reserves for a thread's own arena, and 1 MB for the rest), then
// makes its exception state, before the next is created. A thread that cannot
// be created, or finds no room, ends the start: the pool has the workers started
// before it, and a later start adds those it lacks (store/pool/process_pool.h).
// No other thread is created for the pool, ever, so no failure to create one can
// end the process or leave the pool half started.
#pragma once

#include <cstddef>

#include "store/pool/work_pool.h"

namespace tarnu_vec {

// Starts workers into `pool` after those it has, up to pool.capacity(); how
// many it has now (they serve until the process ends).
std::size_t start_workers(WorkPool& pool);

}  // namespace tarnu_vec
