#pragma once
// Native threads: the interposed pthread_create that identifies threads by the shared library
// holding their start routine, the thread-to-library map, and the one helper through which the
// profiler starts every thread of its own.

#include <pthread.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "memory/callstack.h"
#include "util/result.h"

namespace kestrovin::native_thread {

// Starts a thread of the profiler itself: calls the system's pthread_create directly (never the
// interposed one), records the thread with an absent identity (so the sampler leaves it out),
// registers its kernel tid, and runs `body` with tracking switched off for good. `detached`
// threads are never joined. `name` (at most 15 bytes) is given to the kernel when not empty.
Result<pthread_t> spawn_own_thread(std::string name, std::function<void()> body, bool detached = true);

// The kernel tid -> pthread_t registry, which stands in for asking the kernel which pthread a
// kernel thread is. Filled by threads started through the thread-start wrapper, by threads that
// register Python frames, by the thread running start-up and by the profiler's own threads;
// rebuilt empty in a forked child.
void register_current_tid();
std::optional<pthread_t> pthread_for_tid(pid_t tid);
void reinitialize_TID_REGISTRY_static();

}  // namespace kestrovin::native_thread
