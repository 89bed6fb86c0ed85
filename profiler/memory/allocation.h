#pragma once
// The thin layer through which the allocator hooks call the system allocator.

namespace kestrovin::memory::allocation {

// Takes one no-tracking guard and releases it at once: creates the calling thread's tracking
// state if it had none.
void startup_environment_check();

}  // namespace kestrovin::memory::allocation
