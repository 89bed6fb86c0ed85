#pragma once
// The replacements of the system allocator and mapping functions, preloaded for every image of
// the process. Until the load-time initialiser has run, every replacement only forwards.

#include <pthread.h>

#include <atomic>

namespace kestrovin::libc_overrides {

// Set once by the load-time initialiser, never cleared (a forked child inherits it).
extern std::atomic<bool> READY_TO_INTERPOSE;

}  // namespace kestrovin::libc_overrides

namespace kestrovin::native_thread {

// The replacement for pthread_create: identifies the library that starts the thread and decides
// whether the thread tracks. Exported as pthread_create with the other replacements.
int interposed_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start_routine)(void*),
                              void* argument) noexcept;

}  // namespace kestrovin::libc_overrides
