#include "panics.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "memory/thread_state.h"
#include "python/eval_hook.h"
#include "util/env.h"

namespace kestrovin {

namespace panics {

ProfilingBroken PROFILING_BROKEN;
std::atomic<bool> PANIC_HANDLER_INITIALIZED{false};

namespace {

using Hook = void (*)(const std::string&);

void write_stderr(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The process's default hook: print the message.
void default_hook(const std::string& message) { write_stderr("kestrovin panicked: " + message + "\n"); }

std::atomic<Hook> CURRENT_HOOK{&default_hook};
std::atomic<Hook> PREVIOUS_HOOK{&default_hook};

void profiler_hook(const std::string& message) {
  PROFILING_BROKEN.set_broken();
  PREVIOUS_HOOK.load()(message);
}

}  // namespace

void ProfilingBroken::set_broken() {
  // The calling thread never tracks again, on every call. A thread whose slot is already torn
  // down has nothing left to switch off.
  if (memory::thread_state::current_state().has_value()) {
    memory::thread_state::NoTracking::forever(memory::thread_state::prevent_tracking());
  }
  if (is_broken()) return;
  flag_.store(true, std::memory_order_release);
  python::schedule_reinstall_default_eval_function();
}

void install_panic_hook() {
  Hook previous = CURRENT_HOOK.exchange(&default_hook);
  PREVIOUS_HOOK.store(previous);
  CURRENT_HOOK.store(&profiler_hook);
  PANIC_HANDLER_INITIALIZED.store(true, std::memory_order_release);
}

void run_panic_hook(const std::string& message) { CURRENT_HOOK.load()(message); }

void panic_from_current_exception() noexcept {
  // Building the message allocates; the hook then stops tracking on this thread for good.
  auto guard = memory::thread_state::prevent_tracking();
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
    // Out of memory while reporting: mark profiling broken without a message.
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
