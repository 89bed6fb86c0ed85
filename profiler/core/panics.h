#pragma once
// The profiler's failure policy. A panic is the unrecoverable internal error: the panic hook
// runs first (it marks profiling broken and prints the message), then `Panic` unwinds to the
// nearest entry point that catches it. Code reachable from the allocator hooks never panics.

#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovin {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void panic(std::string message);

}  // namespace kestrovin

#define KESTROVIN_ASSERT(cond)                                               \
  do {                                                                       \
    if (!(cond)) ::kestrovin::panic("assertion failed: " #cond);             \
  } while (0)

#ifdef KESTROVIN_DEBUG
#define KESTROVIN_DEBUG_ASSERT(cond) KESTROVIN_ASSERT(cond)
#else
#define KESTROVIN_DEBUG_ASSERT(cond) \
  do {                               \
  } while (0)
#endif

namespace kestrovin::panics {

// The process-wide flag that marks profiling broken. Set at most once, never cleared; a forked
// child inherits it.
class ProfilingBroken {
 public:
  // Stops tracking on the calling thread for good (every call), and on the first call marks
  // profiling broken and runs the callbacks registered with `on_profiling_broken` (the frame
  // hook schedules the return of the interpreter's default evaluator there). Never throws: it
  // runs inside the panic hook and at every entry point's last line of defence.
  void set_broken() noexcept;
  bool is_broken() const { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

extern ProfilingBroken PROFILING_BROKEN;

// Registers `callback` to run once, on the thread that first marks profiling broken, in the
// order of registration. For the layers above this one, which this one must not know; each
// registers from a static initialiser, so the short fixed table never fills in practice (a
// registration beyond it is a panic). The callback must not throw.
using BrokenCallback = void (*)() noexcept;
void on_profiling_broken(BrokenCallback callback);
extern std::atomic<bool> PANIC_HANDLER_INITIALIZED;

// Puts the profiler's hook in front of the current one: every later panic, on any thread,
// marks profiling broken before the previous hook prints it. Installing it again changes nothing.
void install_panic_hook();

// For entry points reached from foreign code (interposed functions, C callbacks, thread starts,
// Python-callable functions). Call only inside a catch block: the exception being handled
// becomes a panic. A `Panic` has already run the hook; anything else runs it now with the
// exception's text, so profiling is marked broken either way. Never throws.
void panic_from_current_exception() noexcept;

// For a function with a handler of abi::__forced_unwind (the end of the thread, which it lets
// through): the C++ runtime hands such a handler no object, which UndefinedBehaviorSanitizer
// would take for a reference bound to null. The sanitizer checks inlined code as part of its
// caller, so the functions that a thread's end passes in the sanitizer runs are not inlined
// (KESTROVIN_LETS_THREAD_END_NOINLINE).
#define KESTROVIN_LETS_THREAD_END __attribute__((no_sanitize("null")))
#define KESTROVIN_LETS_THREAD_END_NOINLINE __attribute__((noinline, no_sanitize("null")))

// Runs `body` at an entry point; an exception of any type becomes a panic and the entry point
// returns `fallback()` instead. Nothing unwinds into the caller's frames but the unwind that ends
// the thread (pthread_exit, as the interpreter ends its daemon threads at exit, or cancellation),
// which must run to the thread's start: it passes. So a caller that `body` may end this way is
// not noexcept, or the end of the thread would terminate the process.
template <class F, class G>
KESTROVIN_LETS_THREAD_END auto catch_at_entry(F&& body, G&& fallback) -> decltype(std::forward<F>(body)()) {
  try {
    return std::forward<F>(body)();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    panic_from_current_exception();
    return std::forward<G>(fallback)();
  }
}

#ifdef KESTROVIN_DEBUG
// Panics with "Failpoint injected: <name>" when KESTROVIN_FAILPOINT names this point (only once
// the panic hook is installed) or KESTROVIN_FAILPOINT_PREINIT does.
void failpoint(std::string_view name);
#else
inline void failpoint(std::string_view) {}
#endif

}  // namespace kestrovin::panics
