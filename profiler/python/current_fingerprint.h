#pragma once
// The fingerprint of the calling thread's current call stack, announcing the call stack to the
// state thread the first time this process meets it.

#include "memory/thread_state.h"
#include "python/fingerprint.h"

namespace kestrovin::python {

// Called with tracking switched off on the calling thread. Falls back to the thread's one-frame
// native call stack, then to the empty call stack.
CallstackFingerprint get_current_thread_callstack_fingerprint(const memory::thread_state::NoTracking& guard);

}  // namespace kestrovin::python
