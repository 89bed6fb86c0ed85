#include "python/current_fingerprint.h"

#include "core/panics.h"
#include "native_thread/native_thread.h"
#include "processmem/linux.h"
#include "python/announce.h"
#include "python/eval_hook.h"
#include "python/thread_stack.h"

namespace kestrovin::python {

namespace {
FingerprintRegistry new_registry() { return FingerprintRegistry(); }
}  // namespace

bool FingerprintRegistry::maybe_register(CallstackFingerprint fingerprint) {
  std::lock_guard lock(mutex_);
  return registered_.insert(fingerprint).second;
}

KESTROVIN_DEFINE_REBUILDABLE_STATIC(FingerprintRegistry, LOCAL_PROCESS_FINGERPRINT_REGISTRY, new_registry, 70);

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
    announce_callstack(guard, fingerprint, std::move(*callstack));
  }
  return fingerprint;
}

}  // namespace kestrovin::python
