// Locks that a forked child finds usable.
//
// fork() copies only the thread that calls it, so a lock that another thread
// holds at that moment would stay held in the child for good, and the child's
// first call that takes it would hang. keep_usable_across_fork<lock>() registers
// fork handlers for one lock of static storage duration: the forking thread takes
// the lock just before the fork, so the fork waits until whoever is inside has
// left, and parent and child each let it go right after. `in_child`, when given,
// runs in the child while the lock is still held, to drop state that did not
// survive the fork (the parent's other threads).
//
// Register every lock that a call takes while the module initialises, before a
// thread of ours can hold one (a second registration of a lock, from an
// initialisation tried again, does nothing). The forking thread takes the locks in the reverse
// order of their registration, so a lock that is ever taken while another is
// held must be registered first. A registered lock must never be held while
// waiting for the interpreter lock or for another thread that may fork: the
// forking thread holds the interpreter lock, and waits for the lock.
#pragma once

#include <pthread.h>

#include <new>

namespace tarnu_vec {

template <auto& lock, void (*in_child)() = nullptr>
void keep_usable_across_fork() {
  static bool registered = false;  // with the interpreter lock held
  if (registered) return;
  const int error = pthread_atfork(
      [] { lock.lock(); }, [] { lock.unlock(); },
      [] {
        if constexpr (in_child != nullptr) in_child();
        lock.unlock();
      });
  if (error != 0) throw std::bad_alloc();  // it fails only for want of memory
  registered = true;
}

}  // namespace tarnu_vec
