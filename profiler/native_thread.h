#pragma once
// Native threads: the interposed pthread_create that identifies threads by the shared library
// holding their start routine, the thread-to-library map, and the one helper through which the
// profiler starts every thread of its own.

#include <pthread.h>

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

}  // namespace kestrovin::native_thread
