#pragma once
// The interpreter's frame-evaluation hook: the start-up version check, the hook's installation
// with its self-test, the evaluator itself, function identities kept in a code-object extra
// slot, and the hook's removal after profiling has broken.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "callstack/callstack.h"
#include "callstack/linetable.h"
#include "core/thread_state.h"
#include "python/native.h"

namespace kestrovin::python {

// The code-object extra index that holds function identities; -1 until the hook is installed.
// Written under the interpreter lock before any frame can read it; every installation (also in
// a forked child) takes a fresh index, so every code object is identified anew.
extern std::atomic<int64_t> PYCODE_INDEX;

// Panics ("Startup check failed: ...") unless the interpreter is the 3.12 the profiler and its
// native frame-access source were compiled against. Takes the interpreter lock.
void startup_environment_check();
// The comparison behind it, on a given version text (as Py_GetVersion gives it) and the native
// source's answer for 3.12.
void check_python_version(std::string_view running_version, int native_check_result);

// Installs eval_wrapper as the main interpreter's evaluator, then takes a fresh extra index,
// then checks that an identity can be stored and read back. Requires the interpreter lock.
void install_custom_eval_function();

// The installed evaluator. Nothing of the profiler's throws out of it, but it is not noexcept: a
// thread may end under the frame it evaluates by an unwind that must pass (pthread_exit, as the
// interpreter ends a daemon thread at exit, or cancellation), and the frame's mirror entry is
// popped on the way.
PyObject* eval_wrapper(PyThreadState* tstate, _PyInterpreterFrame* frame, int throw_flag);

// The function identity of the frame's code object, assigned on its first evaluation; all ones
// when the assignment failed (it is retried at the next evaluation).
memory::memorytracking::FunctionId prepare_frame_for_tracing(_PyInterpreterFrame* frame) noexcept;

// The identity stored in a code object, if any.
std::optional<memory::memorytracking::FunctionId> get_code_object_function_id(PyObject* code) noexcept;

// Computes, registers and stores the code object's identity. Requires the interpreter lock.
memory::memorytracking::FunctionId set_code_object_function_id(const memory::thread_state::NoTracking& guard,
                                                               PyObject* code);

// A copy of a code object's location table with its first line.
Linetable code_linetable(PyObject* code);

// Whether the interpreter still runs frames through eval_wrapper, once it has been installed.
// Another tool that replaces the hook (a debugger, a JIT, a test helper) ends the following of
// call stacks for the rest of the run; the first check that finds it replaced says so once on
// standard error. Not when profiling has broken (the profiler removes the hook itself then).
// Cheap (one pointer read, no lock, no allocation), callable from any thread and from the
// allocation path.
bool check_eval_hook_still_installed() noexcept;

// Starts a one-shot thread that puts the interpreter's default frame evaluator back, when the
// interpreter is initialised. Never throws (profiling is breaking when it runs). In a child
// forked through os.fork the thread first waits until the interpreter has rebuilt its own state.
void schedule_reinstall_default_eval_function() noexcept;

// In a child forked through os.fork, the C library's fork handlers (where the profiler starts
// again, and may break) run before the interpreter rebuilds its thread states and lock; no other
// thread may take the interpreter lock in between. The first marks that stretch, the second
// (os.register_at_fork's after_in_child, run once the interpreter is done) ends it.
void interpreter_rebuilding_after_fork() noexcept;
void interpreter_rebuilt_after_fork() noexcept;

}  // namespace kestrovin::python
