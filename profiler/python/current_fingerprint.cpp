#include "python/current_fingerprint.h"

#include "memory/api.h"
#include "native_thread.h"
#include "panics.h"
#include "processmem/linux.h"
#include "python/eval_hook.h"
#include "python/thread_stack.h"

namespace kestrovin::python {

CallstackFingerprint get_current_thread_callstack_fingerprint(const memory::thread_state::NoTracking& guard) {
  panics::failpoint("get_current_thread_callstack_fingerprint");
  // Every sampled allocation and mapping comes here: a hook replaced by other code is noticed
  // while the program runs, before the stale call stacks end up in a report.
  (void)check_eval_hook_still_installed();
  std::optional<memory::memorytracking::Callstack> callstack;
  if (auto reader = processmem::linux::MemoryReader::new_()) {
    callstack = THREAD_STACK.get().get_callstack(*reader);
  }
  if (!callstack) callstack = native_thread::get_current_thread_callstack();
  if (!callstack) callstack.emplace();
  CallstackFingerprint fingerprint = callstack_fingerprint(*callstack);
  if (LOCAL_PROCESS_FINGERPRINT_REGISTRY->maybe_register(fingerprint)) {
    memory::api::UPDATE_STATE->register_callstack(guard, fingerprint.hash1, fingerprint.hash2, std::move(*callstack));
  }
  return fingerprint;
}

}  // namespace kestrovin::python
