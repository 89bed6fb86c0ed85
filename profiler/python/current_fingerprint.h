#pragma once
// The fingerprint of the calling thread's current call stack, announcing the call stack to the
// state thread the first time this process meets it.

#include <mutex>

#include "callstack/fingerprint.h"
#include "core/safe_lazy.h"
#include "core/thread_state.h"
#include "util/hash.h"

namespace kestrovin::python {

// The fingerprints whose call stacks this process has announced to the state thread. Never
// shrinks; the lock is held for one insertion only.
class FingerprintRegistry {
 public:
  // True when the fingerprint was not registered yet (it is now).
  bool maybe_register(CallstackFingerprint fingerprint);

 private:
  std::mutex mutex_;
  util::HashSet<CallstackFingerprint> registered_;
};

// Rebuilt empty in a forked child, so the child announces its call stacks again.
KESTROVIN_DECLARE_REBUILDABLE_STATIC(FingerprintRegistry, LOCAL_PROCESS_FINGERPRINT_REGISTRY);


// Called with tracking switched off on the calling thread. Falls back to the thread's one-frame
// native call stack, then to the empty call stack.
CallstackFingerprint get_current_thread_callstack_fingerprint(const memory::thread_state::NoTracking& guard);

}  // namespace kestrovin::python
