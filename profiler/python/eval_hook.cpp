#include "python/eval_hook.h"

#include <Python.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>

#include "callstack/linetable.h"
#include "core/panics.h"
#include "native_thread/native_thread.h"
#include "pyapi/pyapi.h"
#include "python/register.h"
#include "python/thread_stack.h"
#include "util/log.h"
#include "util/util.h"

namespace kestrovin::python {

using memory::memorytracking::FunctionId;
using memory::thread_state::NoTracking;
using memory::thread_state::prevent_tracking;

std::atomic<int64_t> PYCODE_INDEX{-1};

namespace {

// eval_wrapper was installed in this process (or in the parent it was forked from).
std::atomic<bool> HOOK_INSTALLED{false};
// The replacement of the hook has been reported.
std::atomic<bool> REPLACEMENT_REPORTED{false};

constexpr std::string_view HOOK_REPLACED_MESSAGE =
    "Kestrovin: other code replaced the Python frame-evaluation hook (a debugger, a JIT or a test "
    "helper, for example); Python call stacks are no longer followed, so the call stacks recorded "
    "from now on are incomplete.\n";

void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

constexpr int COMPILED_MAJOR = 3;
constexpr int COMPILED_MINOR = 12;

// "3.12.1 (main, ...)" -> ("3", "12"): the part before the first blank, split at its points.
std::pair<std::string_view, std::string_view> major_minor(std::string_view version) {
  version = version.substr(0, version.find(' '));
  size_t first = version.find('.');
  if (first == std::string_view::npos) return {version, std::string_view()};
  std::string_view rest = version.substr(first + 1);
  return {version.substr(0, first), rest.substr(0, rest.find('.'))};
}

}  // namespace

void check_python_version(std::string_view running_version, int native_check_result) {
  auto [major, minor] = major_minor(running_version);
  if (major != std::to_string(COMPILED_MAJOR) || minor != std::to_string(COMPILED_MINOR)) {
    panic("Startup check failed: the Kestrovin profiler library was compiled against Python " +
          std::to_string(COMPILED_MAJOR) + "." + std::to_string(COMPILED_MINOR) + ", but you are running Python " +
          std::string(major) + "." + std::string(minor) + ". Please file a bug!");
  }
  if (native_check_result != 1) {
    panic(
        "Startup check failed: the Kestrovin native frame-access code (python/native.c) "
        "was compiled against different version of Python than the one you are running. Please file a bug!");
  }
}

void startup_environment_check() {
  std::string version;
  {
    pyapi::Gil gil;
    version = Py_GetVersion();
  }
  check_python_version(version, c_code_check_python_version(COMPILED_MAJOR, COMPILED_MINOR));
}

std::optional<FunctionId> get_code_object_function_id(PyObject* code) noexcept {
  uintptr_t stored = PyCode_GetExtraFast(code, PYCODE_INDEX.load(std::memory_order_relaxed));
  if (stored == 0) return std::nullopt;
  return FunctionId::new_(stored - 1);
}

Linetable code_linetable(PyObject* code) {
  size_t table_size = 0;
  const uint8_t* table = kestrovin_code_linetable(code, &table_size);
  Linetable linetable;
  if (table != nullptr) linetable.table.assign(table, table + table_size);
  linetable.function_line_number = kestrovin_code_first_line(code);
  return linetable;
}

FunctionId set_code_object_function_id(const NoTracking& guard, PyObject* code) {
  std::string filename = pyapi::str_lossy(kestrovin_code_filename(code));
  std::string function = pyapi::str_lossy(kestrovin_code_name(code));
  int32_t first_line = kestrovin_code_first_line(code);
  FunctionId id = calculate_and_register_function_id(guard, std::move(filename), std::move(function), first_line,
                                                     code_linetable(code));
  // 0 in the slot means "no identity yet", so the identity is stored plus one.
  uint64_t stored = id.as_u64() == UINT64_MAX ? UINT64_MAX : id.as_u64() + 1;
  if (PyUnstable_Code_SetExtra(code, static_cast<Py_ssize_t>(PYCODE_INDEX.load(std::memory_order_relaxed)),
                               reinterpret_cast<void*>(static_cast<uintptr_t>(stored))) != 0) {
    std::string error = PyErr_Occurred() ? pyapi::take_error_text() : std::string("unknown error");
    panic("Failed to store a function identity in a code object: " + error);
  }
  return id;
}

namespace {

// First evaluation of a code object (for this extra index).
[[gnu::noinline, gnu::cold]] FunctionId assign_function_id(PyObject* code) noexcept {
  return panics::catch_at_entry(
      [&] {
        panics::failpoint("python_eval_wrapper");
        auto guard = prevent_tracking();
        return set_code_object_function_id(guard, code);
      },
      // Profiling is marked broken now; this frame runs unidentified and the next evaluation of
      // the code object tries again.
      [] { return FunctionId::unknown(); });
}

// A thread's stack became non-empty / empty. A failure here (out of memory) breaks profiling;
// the frame runs regardless.
[[gnu::noinline]] void register_current_thread() noexcept {
  panics::catch_at_entry(
      [] {
        auto guard = prevent_tracking();
        ALL_THREAD_FRAMES->register_current_thread(THREAD_STACK.shared());
      },
      [] {});
}

[[gnu::noinline]] void unregister_current_thread() noexcept {
  panics::catch_at_entry(
      [] {
        auto guard = prevent_tracking();
        ALL_THREAD_FRAMES->unregister_current_thread();
      },
      [] {});
}

// `stored` is the code object's extra slot value, already read.
inline FunctionId function_id_of_code(PyObject* code, uintptr_t stored) noexcept {
#ifdef KESTROVIN_DEBUG
  KESTROVIN_ASSERT(code != nullptr);
  KESTROVIN_ASSERT(PYCODE_INDEX.load(std::memory_order_relaxed) != -1);
#endif
  if (stored != 0) [[likely]]
    return FunctionId::new_(stored - 1);
  return assign_function_id(code);
}

// Any frame-evaluation hook stops the interpreter from inlining Python-to-Python calls, so each
// Python call also uses C stack and costs C recursion budget (two units of the interpreter's
// 1,500 a thread). Two things follow, and the hook handles both with the thread's real stack
// bounds:
// - The budget alone would stop a program at about 740 nested calls instead of its own recursion
//   limit, so while the stack has ample room the hook lends the budget back.
// - The budget alone does not protect a small stack (a 256 KiB thread stack overflows after a
//   few hundred calls, long before the budget is spent), so once the stack is down to its
//   margin the hook makes the interpreter's own recursion check fail for the frame about to run.
//   That check raises RecursionError and unwinds and clears the frame as usual; returning
//   without evaluating the frame would leave it on the interpreter's frame stack.
// The Python-level recursion limit is untouched.
constexpr int C_RECURSION_FLOOR = 200;
// Lent beyond the floor when the budget runs low, so that the next 50 nested calls run on the
// usual path; the careful one, with its larger stack frame, takes one call in 50 rather than
// every call past the first few hundred. The budget stays far below what plain Python leaves
// C code at any depth (its calls between Python functions take none).
constexpr int C_RECURSION_HEADROOM = 100;

// Stack kept free below the deepest Python frame the hook lets run: room for raising and
// handling the RecursionError and for C code that the deepest frames call (nothing that does
// not pass through the hook is checked). A quarter of the stack, at least 16 KiB and at most
// 256 KiB.
constexpr uintptr_t MIN_STACK_MARGIN = 16u << 10;
constexpr uintptr_t MAX_STACK_MARGIN = 256u << 10;

uintptr_t stack_margin(uintptr_t stack_size) noexcept {
  return std::clamp(stack_size / 4, MIN_STACK_MARGIN, MAX_STACK_MARGIN);
}

struct StackBounds {
  // A frame whose hook runs below this address is refused. UINTPTR_MAX until the bounds are
  // learnt, so that a thread's first frame takes the slow path; 0 when they cannot be known.
  uintptr_t limit;
  uintptr_t low;   // lowest usable address of the thread's stack
  uintptr_t high;  // its top; 0 when the bounds are unknown
};
constinit thread_local StackBounds STACK_BOUNDS{UINTPTR_MAX, 0, 0};

void learn_stack_bounds() noexcept {
  // pthread_getattr_np allocates for the main thread. A thread whose tracking slot is already
  // torn down tracks nothing anyway.
  std::optional<NoTracking> guard;
  if (memory::thread_state::current_state()) guard.emplace(prevent_tracking());
  pthread_attr_t attr;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  if (addr == nullptr || size == 0) {
    STACK_BOUNDS = {0, 0, 0};  // unknown: the interpreter's own budget alone, nothing lent
    return;
  }
  auto low = reinterpret_cast<uintptr_t>(addr);
  STACK_BOUNDS = {low + stack_margin(size), low, low + size};
}

// The rare cases of adjust_c_recursion: a thread's first frame, a stack down to its margin, a
// budget running low.
[[gnu::noinline]] int adjust_c_recursion_slow(PyThreadState* tstate, uintptr_t here) noexcept {
  if (STACK_BOUNDS.limit == UINTPTR_MAX) learn_stack_bounds();
  const StackBounds& bounds = STACK_BOUNDS;
  // Unknown bounds, or a frame running on a stack that is not the thread's own (a coroutine
  // library's stack): leave the interpreter's budget alone.
  if (bounds.high == 0 || here < bounds.low || here >= bounds.high) return 0;
  int remaining = tstate->c_recursion_remaining;
  if (here < bounds.limit) {
    // At most one unit left: the interpreter's check fails for this frame.
    return remaining > 1 ? 1 - remaining : 0;
  }
  return remaining < C_RECURSION_FLOOR ? C_RECURSION_FLOOR + C_RECURSION_HEADROOM - remaining : 0;
}

inline uintptr_t stack_pointer() noexcept {
  uintptr_t here;
#if defined(__x86_64__)
  asm("mov %%rsp, %0" : "=r"(here));  // the stack pointer, without forcing a frame pointer
#else
  here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
  return here;
}

// Whether adjust_c_recursion may give anything but 0 for the frame about to run: one
// thread-local compare and one compare of the thread state.
inline bool needs_c_recursion_adjustment(PyThreadState* tstate) noexcept {
  return __builtin_expect(stack_pointer() < STACK_BOUNDS.limit, 0) ||
         __builtin_expect(tstate->c_recursion_remaining < C_RECURSION_FLOOR, 0);
}

// How much to add to the thread's C recursion budget for the frame about to run (taken back
// when it returns): positive to lend budget back, negative to refuse the frame, usually 0.
inline int adjust_c_recursion(PyThreadState* tstate) noexcept {
  if (needs_c_recursion_adjustment(tstate)) return adjust_c_recursion_slow(tstate, stack_pointer());
  return 0;
}

// A thread can end under the frame being evaluated: pthread_exit (the interpreter ends a daemon
// thread so when it wants the interpreter lock back after finalisation has begun) or
// cancellation unwinds through these functions, so none of them is noexcept. On that way out
// they touch nothing of the interpreter's (it may have freed the thread's state and frames by
// then) and pop the mirror entry of the frame, so that the mirror, and the registry once the
// mirror is empty, are left as a returning frame leaves them.

[[gnu::noinline, gnu::cold]] PyObject* eval_unmirrored(PyThreadState* tstate, _PyInterpreterFrame* frame, int throw_flag) {
  const int adjustment = adjust_c_recursion(tstate);
  tstate->c_recursion_remaining += adjustment;
  PyObject* result = _PyEval_EvalFrameDefault(tstate, frame, throw_flag);
  tstate->c_recursion_remaining -= adjustment;
  return result;
}

inline bool push(ThreadStack& stack, const FrameRecord& record, const _PyInterpreterFrame* previous,
                 FunctionId id) noexcept {
  if (previous == nullptr) return stack.push(record, nullptr, id);
  FrameRecord previous_record;
  kestrovin_frame_record_of(previous, &previous_record);
  return stack.push(record, &previous_record, id);
}

inline bool pop(ThreadStack& stack, const _PyInterpreterFrame* previous) noexcept {
  if (previous == nullptr) return stack.pop(nullptr);
  FrameRecord previous_record;
  kestrovin_frame_record_of(previous, &previous_record);
  return stack.pop(&previous_record);
}

[[gnu::noinline, gnu::cold]] void pop_unwound(ThreadStack& stack) noexcept {
  if (stack.pop_unwound()) unregister_current_thread();
}

// Pops the mirror entry of a frame whose evaluation unwinds; disarmed once it has returned, when
// the caller pops as usual. Costs the usual path nothing but keeping the stack pointer, which it
// keeps anyway: the unwinding path is a landing pad of its own.
class PopOnUnwind {
 public:
  explicit PopOnUnwind(ThreadStack& stack) noexcept : stack_(&stack) {}
  PopOnUnwind(const PopOnUnwind&) = delete;
  PopOnUnwind& operator=(const PopOnUnwind&) = delete;
  ~PopOnUnwind() {
    if (stack_ != nullptr) [[unlikely]]
      pop_unwound(*stack_);
  }
  void returned() noexcept { stack_ = nullptr; }

 private:
  ThreadStack* stack_;
};

inline PyObject* evaluate_mirrored(ThreadStack& stack, PyThreadState* tstate, _PyInterpreterFrame* frame,
                                   int throw_flag) {
  PopOnUnwind unwinding(stack);
  PyObject* result = _PyEval_EvalFrameDefault(tstate, frame, throw_flag);
  unwinding.returned();
  return result;
}

// The mirror became empty on the usual path (a forked child's reset stack): a tail call, so that
// the usual path keeps nothing on the stack for it.
[[gnu::noinline, gnu::cold]] PyObject* unregister_current_thread_and_return(PyObject* result) noexcept {
  unregister_current_thread();
  return result;
}

// eval_wrapper for the frames that the usual path leaves out: a code object's first evaluation
// (no identity yet), a frame without a caller frame, a thread's first frame (its stack and stack
// bounds not made yet), a thread whose storage is torn down, an empty mirror, a stack down to
// its margin, a C recursion budget running low.
[[gnu::noinline]] PyObject* eval_rare(PyThreadState* tstate, _PyInterpreterFrame* frame, int throw_flag) {
  FunctionId id = function_id_of_code(
      kestrovin_frame_code(frame), kestrovin_code_extra_of_frame(frame, PYCODE_INDEX.load(std::memory_order_relaxed)));
  ThreadStack* stack = THREAD_STACK.try_get();
  // Only a thread whose storage is already torn down has no stack; its last frames run unmirrored.
  if (stack == nullptr) return eval_unmirrored(tstate, frame, throw_flag);

  const int adjustment = adjust_c_recursion(tstate);
  // Learnt by now, unless the stack bottomed out: from now on the usual path checks it.
  stack->hook_stack_limit = STACK_BOUNDS.limit;
  tstate->c_recursion_remaining += adjustment;
  FrameRecord record;
  kestrovin_frame_record_of(frame, &record);
  const _PyInterpreterFrame* previous = kestrovin_thread_current_frame(tstate);
  if (push(*stack, record, previous, id)) register_current_thread();
  PyObject* result = evaluate_mirrored(*stack, tstate, frame, throw_flag);
  tstate->c_recursion_remaining -= adjustment;
  if (pop(*stack, previous)) unregister_current_thread();
  return result;
}

}  // namespace

FunctionId prepare_frame_for_tracing(_PyInterpreterFrame* frame) noexcept {
  PyObject* code = kestrovin_frame_code(frame);
  return function_id_of_code(code, PyCode_GetExtraFast(code, PYCODE_INDEX.load(std::memory_order_relaxed)));
}

PyObject* eval_wrapper(PyThreadState* tstate, _PyInterpreterFrame* frame, int throw_flag) {
  // Every byte this function keeps on the stack while the frame runs counts against the depth a
  // program reaches, and every instruction counts for call-heavy programs. The usual path makes
  // no call but the evaluator's, so that only the stack and the caller frame are kept (in
  // registers the function saves) across it; the caller's record is read again after it (the
  // caller frame stays live while its callee runs). The other frames, but those deeper than the
  // mirror holds, go to eval_rare, which also adjusts the C recursion budget, by a tail call.
  FrameRecord record;
  const _PyInterpreterFrame* previous;
  const uintptr_t stored =
      kestrovin_eval_facts(tstate, frame, PYCODE_INDEX.load(std::memory_order_relaxed), &record, &previous);

  // The code object's identity is known, there is a caller, the thread's stack exists (null
  // before its first frame, the torn-down marker after its exit), the stack pointer is above the
  // limit (the copy in the stack, learnt on the thread's first frame) and the budget is above
  // its floor (the conditions of needs_c_recursion_adjustment).
  ThreadStack* stack = detail::CURRENT_THREAD_STACK;
  if (__builtin_expect(stored == 0, 0) || __builtin_expect(previous == nullptr, 0) ||
      reinterpret_cast<uintptr_t>(stack) <= 1 || __builtin_expect(stack_pointer() < stack->hook_stack_limit, 0) ||
      __builtin_expect(tstate->c_recursion_remaining < C_RECURSION_FLOOR, 0)) [[unlikely]]
    return eval_rare(tstate, frame, throw_flag);

  FrameRecord caller;
  kestrovin_frame_record_of(previous, &caller);
  const FunctionId id = FunctionId::new_(stored - 1);
  if (!stack->push_within(record, caller, id)) [[unlikely]] {
    // An empty mirror: the thread registers, on the careful path. A full one: the frame is
    // counted, here, so that deep recursion keeps the usual path's small stack frame.
    if (stack->depth() == 0) return eval_rare(tstate, frame, throw_flag);
    stack->push(record, &caller, id);
  }
  PyObject* result = evaluate_mirrored(*stack, tstate, frame, throw_flag);
  kestrovin_frame_record_of(previous, &caller);
  if (stack->pop(&caller)) [[unlikely]]
    return unregister_current_thread_and_return(result);
  return result;
}

namespace {
constinit std::atomic<bool> INTERPRETER_REBUILDING_AFTER_FORK{false};

// Installing the hook and profiling breaking may happen at once on two threads: each marks its
// side in one word and looks at the other's, so that one of them puts the evaluator back.
constexpr unsigned HOOK_IN = 1;
constexpr unsigned PROFILING_BROKE = 2;
constinit std::atomic<unsigned> HOOK_AND_BREAK{0};

// At most this long for the interpreter to finish after a fork; past it the hook stays (it only
// keeps mirroring frames, harmlessly) rather than entering an interpreter in the middle of it.
constexpr int REBUILD_WAIT_MS = 10'000;

void sleep_a_millisecond() noexcept {
  timespec millisecond{0, 1'000'000};
  nanosleep(&millisecond, nullptr);
}

bool wait_until_interpreter_rebuilt() noexcept {
  for (int waited = 0; INTERPRETER_REBUILDING_AFTER_FORK.load(std::memory_order_acquire); ++waited) {
    if (waited == REBUILD_WAIT_MS) return false;
    sleep_a_millisecond();
  }
  return true;
}

// A thread that takes the interpreter lock once the interpreter has been torn down at exit finds
// no interpreter and crashes the process. So the interpreter, as it starts to close, says so, and
// a thread about to remove the hook says so too: whichever comes second sees the other (both
// sequentially consistent), and the interpreter waits for a thread that came first.
constinit std::atomic<int> REMOVERS{0};
constinit std::atomic<bool> INTERPRETER_CLOSING{false};
constinit bool CLOSING_WATCHED = false;  // written under the interpreter lock; kept across fork

// Bounds the interpreter's wait at exit; a remover past it is stuck somewhere else anyway.
constexpr int CLOSING_WAIT_MS = 5'000;

// An atexit function: the interpreter runs it on its main thread, with the lock held, as it
// starts to close, before it tears anything down (registered at start-up, it comes after the
// program's own atexit functions and the report's).
PyObject* py_interpreter_closing(PyObject*, PyObject*) {
  INTERPRETER_CLOSING.store(true);
  if (REMOVERS.load() != 0) {
    // A remover that came first may be waiting for the lock: let it have it.
    Py_BEGIN_ALLOW_THREADS
    for (int waited = 0; REMOVERS.load() != 0 && waited < CLOSING_WAIT_MS; ++waited) sleep_a_millisecond();
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

PyMethodDef INTERPRETER_CLOSING_METHOD = {"_kestrovin_interpreter_closing", py_interpreter_closing, METH_NOARGS,
                                          nullptr};

// Requires the interpreter lock; false with the Python error pending.
bool watch_interpreter_closing() {
  pyapi::Owned atexit_module = pyapi::Owned::steal(PyImport_ImportModule("atexit"));
  pyapi::Owned function = pyapi::Owned::steal(PyCFunction_New(&INTERPRETER_CLOSING_METHOD, nullptr));
  if (!atexit_module || !function) return false;
  return static_cast<bool>(
      pyapi::Owned::steal(PyObject_CallMethod(atexit_module.get(), "register", "O", function.get())));
}

// The one-shot thread's work. Not noexcept: a thread the interpreter turns away as it closes is
// ended by unwinding, which must pass.
void remove_hook_on_own_thread() {
  // Taking the interpreter lock while a forked child's interpreter deletes the thread states of
  // its parent's threads would use a state it frees.
  if (!wait_until_interpreter_rebuilt()) return;
  REMOVERS.fetch_add(1);
  auto done = util::drop_guard([]() noexcept { REMOVERS.fetch_sub(1); });
  if (INTERPRETER_CLOSING.load() || !Py_IsInitialized()) return;
  pyapi::Gil gil;
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), _PyEval_EvalFrameDefault);
}
}  // namespace

namespace {

// A forked child installs again and gets a new index, under which no code object has an identity
// yet. The frames that were live at the fork stay in the calling thread's stack mirror and go on
// running without passing through the hook again, so their code objects get their identities
// under the new index here, as on a first evaluation (the same identities: they are content
// hashes), announced by this process too. `parent_index` is the index the parent used: a code
// object identified there belongs to a frame the parent's mirror held.
void identify_frames_live_at_fork(const NoTracking& guard, int64_t parent_index) {
  PyThreadState* tstate = _PyThreadState_UncheckedGet();
  if (tstate == nullptr) return;
  for (const _PyInterpreterFrame* frame = kestrovin_thread_current_frame(tstate); frame != nullptr;
       frame = kestrovin_frame_caller(frame)) {
    PyObject* code = kestrovin_frame_code(frame);
    if (PyCode_GetExtraFast(code, parent_index) != 0 && !get_code_object_function_id(code))
      (void)set_code_object_function_id(guard, code);
  }
}

}  // namespace

void install_custom_eval_function() {
  if (PyGILState_Check() != 1) panic("install_custom_eval_function() requires the interpreter lock");
  // -1 but in a forked child, which inherits the parent's.
  const int64_t parent_index = PYCODE_INDEX.load(std::memory_order_relaxed);
  // Evaluator first, then the index, with no Python code in between: every frame that reads the
  // index runs through the new evaluator.
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), eval_wrapper);
  PYCODE_INDEX.store(get_python_code_index(), std::memory_order_relaxed);
  HOOK_INSTALLED.store(true, std::memory_order_release);
  if (HOOK_AND_BREAK.fetch_or(HOOK_IN) & PROFILING_BROKE) {
    // Profiling broke before the hook was in (the state thread failed as it started, say).
    _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), _PyEval_EvalFrameDefault);
  }
  // Once per process: a forked child's interpreter keeps what its parent registered.
  if (!CLOSING_WATCHED) {
    if (!watch_interpreter_closing())
      panic("Failed to register the profiler's exit function: " + pyapi::take_error_text());
    CLOSING_WATCHED = true;
  }

  // Self-test on a scratch code object, kept for the life of the process.
  PyObject* scratch = reinterpret_cast<PyObject*>(PyCode_NewEmpty("test", "func", 1));
  if (scratch == nullptr) panic("Failed to create a code object: " + pyapi::take_error_text());
  auto guard = prevent_tracking();
  FunctionId assigned = set_code_object_function_id(guard, scratch);
  if (get_code_object_function_id(scratch) != std::optional<FunctionId>(assigned)) {
    panic("Setting/getting code object function IDs failed, please file a bug.");
  }
  // The hook reads the extra slot directly, in the interpreter's layout of the extras: it must
  // agree with the interpreter's own reading.
  const int64_t index = PYCODE_INDEX.load(std::memory_order_relaxed);
  if (kestrovin_code_extra(scratch, index) != PyCode_GetExtraFast(scratch, index)) {
    panic("Reading code object function IDs directly failed, please file a bug.");
  }
  if (parent_index != -1) identify_frames_live_at_fork(guard, parent_index);
}

bool check_eval_hook_still_installed() noexcept {
  if (!HOOK_INSTALLED.load(std::memory_order_acquire)) return true;
  // After profiling broke, the profiler removes the hook itself; during finalisation the
  // interpreter may drop it.
  if (panics::PROFILING_BROKEN.is_broken() || !Py_IsInitialized()) return true;
  // A plain read of the interpreter's evaluator pointer: no lock needed.
  PyInterpreterState* interpreter = PyInterpreterState_Main();
  if (interpreter == nullptr || _PyInterpreterState_GetEvalFrameFunc(interpreter) == eval_wrapper) [[likely]]
    return true;
  if (!REPLACEMENT_REPORTED.exchange(true, std::memory_order_relaxed)) write_stderr(HOOK_REPLACED_MESSAGE);
  return false;
}


void interpreter_rebuilding_after_fork() noexcept {
  INTERPRETER_REBUILDING_AFTER_FORK.store(true, std::memory_order_release);
}

void interpreter_rebuilt_after_fork() noexcept {
  INTERPRETER_REBUILDING_AFTER_FORK.store(false, std::memory_order_release);
}

void schedule_reinstall_default_eval_function() noexcept {
  // Before the hook is in, its installation puts the evaluator back itself.
  if (!(HOOK_AND_BREAK.fetch_or(PROFILING_BROKE) & HOOK_IN) || !Py_IsInitialized()) return;
  if (_PyThreadState_UncheckedGet() != nullptr) {
    // This thread holds the interpreter lock (profiling broke in start-up, in a call from Python
    // or in the hook): it puts the evaluator back itself, and no thread is left to race the
    // interpreter's exit.
    _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), _PyEval_EvalFrameDefault);
    return;
  }
  // Called while profiling breaks, from the panic hook among others: nothing may escape. If the
  // thread can't be started, the hook stays installed and keeps mirroring frames, harmlessly.
  auto guard = memory::thread_state::current_state() ? std::optional<NoTracking>(prevent_tracking()) : std::nullopt;
  try {
    auto spawned = native_thread::spawn_own_thread("", [] { remove_hook_on_own_thread(); });
    if (!spawned) {
      log::error("kestrovin::python", "Failed to start the thread that removes the frame hook: {}",
                 spawned.error().display());
    }
  } catch (...) {
    // Out of memory: the same outcome as a failed start, without the log line.
  }
}

namespace {
// When profiling breaks, the interpreter gets its own evaluator back.
[[maybe_unused]] const bool REINSTALL_ON_BREAK =
    (panics::on_profiling_broken(&schedule_reinstall_default_eval_function), true);
}  // namespace

}  // namespace kestrovin::python
