#pragma once

#include <cstddef>

namespace taviro::util {

// The kernel finds the threads asleep on a lock or condition variable through a table
// that belongs to the process. Some kernels size it by the number of CPUs, not of
// threads (16 slots on a 2-CPU machine): with thousands of threads each asleep on its
// own condition variable, every wake-up then walks a chain of hundreds of sleepers.
//
// Grows that table to at least one slot per thread (a power of two) once `threads`
// exceeds its size; never shrinks it. Does nothing where the kernel has no such table
// or the process uses the kernel's shared one. Thread-safe; a load and a compare when
// nothing needs to grow.
void FitWaitTable(size_t threads);

// The table's size as last set or read by FitWaitTable: 0 before it has grown and
// where it cannot.
size_t WaitTableSlots();

}  // namespace taviro::util
