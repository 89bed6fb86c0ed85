#include "core/panics.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "core/thread_state.h"
#include "util/env.h"
#include "util/startup_stderr.h"

namespace kestrovin {

namespace panics {

ProfilingBroken PROFILING_BROKEN;
std::atomic<bool> PANIC_HANDLER_INITIALIZED{false};

namespace {

using Hook = void (*)(const std::string&) noexcept;

// Also from a thread working in a descriptor table of its own, whose descriptor 2 is not the
// program's.
void write_stderr(std::string_view text) noexcept { (void)startup_stderr::write(text); }

// The process's default hook: print the message. Allocates nothing, so it works out of memory.
void default_hook(const std::string& message) noexcept {
  write_stderr("kestrovin panicked: ");
  write_stderr(message);
  write_stderr("\n");
}

constexpr size_t MAX_BROKEN_CALLBACKS = 4;
constinit std::atomic<BrokenCallback> BROKEN_CALLBACKS[MAX_BROKEN_CALLBACKS] = {};

std::atomic<Hook> CURRENT_HOOK{&default_hook};
std::atomic<Hook> PREVIOUS_HOOK{&default_hook};

void profiler_hook(const std::string& message) noexcept {
  PROFILING_BROKEN.set_broken();
  PREVIOUS_HOOK.load()(message);
}

// The calling thread never tracks again. A thread whose slot is already torn down has nothing
// left to switch off (and asking for a guard there would panic).
void stop_tracking_on_this_thread() noexcept {
  if (memory::thread_state::current_state().has_value()) {
    memory::thread_state::NoTracking::forever(memory::thread_state::prevent_tracking());
  }
}

}  // namespace

void ProfilingBroken::set_broken() noexcept {
  stop_tracking_on_this_thread();  // on every call
  if (is_broken()) return;
  flag_.store(true, std::memory_order_release);
  for (auto& slot : BROKEN_CALLBACKS) {
    if (BrokenCallback callback = slot.load(std::memory_order_acquire)) callback();
  }
}

void on_profiling_broken(BrokenCallback callback) {
  for (auto& slot : BROKEN_CALLBACKS) {
    BrokenCallback empty = nullptr;
    if (slot.compare_exchange_strong(empty, callback, std::memory_order_acq_rel)) return;
  }
  panic("too many callbacks for broken profiling");
}

void install_panic_hook() {
  Hook previous = CURRENT_HOOK.exchange(&default_hook);
  // Installed again (a second start-up in one process): the hook to chain to stays the one it
  // replaced the first time, or every panic would run this hook until the stack ran out.
  if (previous != &profiler_hook) PREVIOUS_HOOK.store(previous);
  CURRENT_HOOK.store(&profiler_hook);
  PANIC_HANDLER_INITIALIZED.store(true, std::memory_order_release);
}

void run_panic_hook(const std::string& message) noexcept { CURRENT_HOOK.load()(message); }

void panic_from_current_exception() noexcept {
  // Building the message allocates; the hook then stops tracking on this thread for good. A
  // thread whose slot is already torn down tracks nothing anyway.
  std::optional<memory::thread_state::NoTracking> guard;
  if (memory::thread_state::current_state().has_value()) guard.emplace(memory::thread_state::prevent_tracking());
  try {
    try {
      throw;
    } catch (const Panic&) {
      // The hook ran when the panic was raised.
    } catch (const std::exception& e) {
      run_panic_hook(std::string("unexpected exception: ") + e.what());
    } catch (...) {
      run_panic_hook("unexpected exception of unknown type");
    }
  } catch (...) {
    // Out of memory while building the message: mark profiling broken and say so without one.
    write_stderr("kestrovin panicked: unexpected exception (no memory left to describe it)\n");
    PROFILING_BROKEN.set_broken();
  }
}

#ifdef KESTROVIN_DEBUG
void failpoint(std::string_view name) {
  static const std::optional<std::string> FAILPOINT = util::env_var("KESTROVIN_FAILPOINT");
  if (FAILPOINT) {
    if (!PANIC_HANDLER_INITIALIZED.load(std::memory_order_acquire)) return;
    if (*FAILPOINT == name) panic("Failpoint injected: " + std::string(name));
  }
  static const std::optional<std::string> FAILPOINT_PREINIT = util::env_var("KESTROVIN_FAILPOINT_PREINIT");
  if (FAILPOINT_PREINIT && *FAILPOINT_PREINIT == name) panic("Failpoint injected: " + std::string(name));
}
#endif

}  // namespace panics

void panic(std::string message) {
  panics::run_panic_hook(message);
  throw Panic(std::move(message));
}

}  // namespace kestrovin
