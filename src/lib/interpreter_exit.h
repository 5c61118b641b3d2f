// Whether the interpreter has begun to exit.
//
// Once it has (its atexit callbacks are running), CPython ends every other
// thread that then waits for the interpreter lock by unwinding it with
// pthread_exit, a forced unwind: a call of ours taking the lock back after its
// parallel phase, or running Python code that let the lock go for a moment.
// Such a thread's frames are unwound without the lock while the interpreter is
// torn down. So from that moment on, what gives back Python references, buffers
// and borrow flags on the way out of a call leaves them alone: they end with the
// process.
#pragma once

#include <atomic>

namespace tarnu_vec {

inline std::atomic<bool> interpreter_exit_flag{false};

inline bool interpreter_exit_begun() { return interpreter_exit_flag.load(std::memory_order_relaxed); }

// Registers the atexit callback that raises the flag; at module initialisation.
// Throws PythonError when the atexit module cannot take it.
void watch_for_interpreter_exit();

}  // namespace tarnu_vec
