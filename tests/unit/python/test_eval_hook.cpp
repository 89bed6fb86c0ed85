#include <Python.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "callstack/callstack.h"
#include "byte_and_child_helpers.h"
#include "core/panics.h"
#include "core/thread_state.h"
#include "pyapi/entry.h"
#include "pyapi/pyapi.h"
#include "python/eval_hook.h"
#include "python/function_id.h"
#include "python/native.h"
#include "python/thread_stack.h"
#include "python_env.h"

extern "C" {
void kestrovin_assert_frame_correct() noexcept;
int kestrovin_get_current_line_number() noexcept;
}

using namespace kestrovin;
using memory::memorytracking::FunctionId;

// ---- the interpreter version check ---------------------------------------------------------

TEST(StartupCheck, WrongVersionsPanicWithTheStartupMessage) {
  struct Case {
    const char* version;
    int native;
    const char* message;  // null: passes
  };
  const Case cases[] = {
      {"3.12.1 (main, Jan  1 2024, 00:00:00) [GCC 12.2.0]", 1, nullptr},
      {"3.12.0rc1", 1, nullptr},
      {"3.11.4 (main)", 1,
       "Startup check failed: the Kestrovin profiler library was compiled against Python 3.12, but you are running "
       "Python 3.11. Please file a bug!"},
      {"3.13.0", 1, "but you are running Python 3.13. Please file a bug!"},
      {"3.120.1", 1, "but you are running Python 3.120. Please file a bug!"},
      {"2.12.0", 1, "but you are running Python 2.12. Please file a bug!"},
      {"3.12.1", 0,
       "Startup check failed: the Kestrovin native frame-access code (python/native.c) was compiled against different "
       "version of Python than the one you are running. Please file a bug!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    if (c.message == nullptr) {
      EXPECT_NO_THROW(python::check_python_version(c.version, c.native));
      continue;
    }
    try {
      python::check_python_version(c.version, c.native);
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_TRUE(p.message().starts_with("Startup check failed: ")) << p.message();
      EXPECT_NE(p.message().find(c.message), std::string::npos) << p.message();
    }
  }
  EXPECT_EQ(c_code_check_python_version(3, 12), 1);
  EXPECT_EQ(c_code_check_python_version(3, 11), 0);
  EXPECT_EQ(c_code_check_python_version(2, 12), 0);
}

// ---- the installed hook, in an embedded interpreter -----------------------------------------

namespace {

PyObject* code_of(PyObject* function) { return PyObject_GetAttrString(function, "__code__"); }

// _probe.mirror(): the calling thread's mirrored call stack as [(identity, offset), ...].
PyObject* probe_mirror(PyObject*, PyObject*) {
  auto reader = processmem::linux::MemoryReader::new_();
  auto calls = python::THREAD_STACK.get().get_callstack(*reader);
  PyObject* list = PyList_New(0);
  if (calls) {
    for (const auto& c : calls->calls) {
      PyObject* item = Py_BuildValue("(Ki)", static_cast<unsigned long long>(c.function.as_u64()),
                                     c.line_number.bytecode_offset());
      PyList_Append(list, item);
      Py_DECREF(item);
    }
  }
  return list;
}

// _probe.identity(code): the identity stored in a code object, or None.
PyObject* probe_identity(PyObject*, PyObject* code) {
  auto id = python::get_code_object_function_id(code);
  if (!id) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(id->as_u64());
}

PyObject* probe_check(PyObject*, PyObject*) {
  kestrovin_assert_frame_correct();
  return PyLong_FromLong(kestrovin_get_current_line_number());
}

PyObject* probe_registered(PyObject*, PyObject*) {
  auto ids = python::ALL_THREAD_FRAMES->thread_ids();
  return PyBool_FromLong(std::count(ids.begin(), ids.end(), performance::current_thread_id()) == 1);
}

// ---- a thread that the interpreter ends under the hook's frames at finalisation ----------------

using memory::thread_state::ThreadState;

// What the waiting thread saw, and what its end left; shared with the thread that finalises.
struct Ending {
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;  // the thread waits with the interpreter lock released
  bool finalising = false;
  pthread_t waiter{};
  bool ended_while_finalising = false;
  std::shared_ptr<python::ThreadStack> stack;
  performance::ThreadId thread{};
  uint16_t depth_while_waiting = 0;
  bool registered_while_waiting = false;
  std::optional<ThreadState> state_while_waiting;
  std::optional<ThreadState> state_after_unwind;
  // An object the waiting thread holds a reference to (kept alive past finalisation), and its
  // reference count while the thread waits.
  PyObject* held = nullptr;
  Py_ssize_t references_while_waiting = 0;
};
Ending* ENDING = nullptr;

// Runs once the thread's unwind has finished, before its keys' destructors release its tracking
// slot and mirror.
struct AfterUnwind {
  ~AfterUnwind() {
    if (ENDING != nullptr) ENDING->state_after_unwind = memory::thread_state::current_state();
  }
};
thread_local AfterUnwind AFTER_UNWIND;

void mark_waiting(Ending& ending) {
  std::lock_guard lock(ending.mutex);
  ending.waiting = true;
  ending.changed.notify_all();
}

// _probe.wait_for_finalisation(how, wait): as the profiler's own Python-callable functions do,
// under a no-tracking guard and holding a reference, it releases the interpreter lock, waits until
// the interpreter finalises and then takes the lock again, which ends the calling thread. `how`
// says where the thread takes it:
//   "scope"   the scope that released it takes it back;
//   "inner"   a lock scope inside that one takes it (as a report's wait does);
//   "python"  a lock scope inside that one runs `wait`, Python code that waits with the lock
//             released (it tells _probe.mark_waiting() first) and takes it back itself.
PyObject* probe_wait_for_finalisation(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyUnicode_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "wait_for_finalisation(how, wait)");
    return nullptr;
  }
  const std::string how = PyUnicode_AsUTF8(args[0]);
  PyObject* wait = args[1];
  return pyapi::python_entry([&]() -> PyObject* {
    auto guard = memory::thread_state::prevent_tracking();
    Ending& ending = *ENDING;
    ending.stack = python::THREAD_STACK.shared();
    ending.thread = performance::current_thread_id();
    ending.depth_while_waiting = ending.stack->depth();
    auto ids = python::ALL_THREAD_FRAMES->thread_ids();
    ending.registered_while_waiting = std::count(ids.begin(), ids.end(), ending.thread) == 1;
    ending.state_while_waiting = memory::thread_state::current_state();
    pyapi::Owned held = pyapi::Owned::borrow(ending.held);
    pyapi::ReleaseGil released;
    if (how != "python") {
      mark_waiting(ending);
      std::unique_lock lock(ending.mutex);
      ending.changed.wait(lock, [&] { return ending.finalising; });
    }
    if (how != "scope") {
      pyapi::Gil gil;
      if (how == "python") pyapi::Owned result = pyapi::Owned::steal(PyObject_CallNoArgs(wait));
    }
    Py_RETURN_NONE;
  });
}

PyObject* probe_mark_waiting(PyObject*, PyObject*) {
  mark_waiting(*ENDING);
  Py_RETURN_NONE;
}

// _probe.end_waiting_thread(): called as the interpreter finalises, with the lock held: lets the
// waiting thread take the lock back and waits until it has ended.
PyObject* probe_end_waiting_thread(PyObject*, PyObject*) {
  Ending& ending = *ENDING;
  {
    std::lock_guard lock(ending.mutex);
    ending.finalising = _Py_IsFinalizing() == 1;
  }
  ending.changed.notify_all();
  ending.ended_while_finalising = ending.finalising && pthread_join(ending.waiter, nullptr) == 0;
  Py_RETURN_NONE;
}

PyMethodDef PROBE_METHODS[] = {
    {"end_waiting_thread", probe_end_waiting_thread, METH_NOARGS, nullptr},
    {"wait_for_finalisation", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_wait_for_finalisation)),
     METH_FASTCALL, nullptr},
    {"mark_waiting", probe_mark_waiting, METH_NOARGS, nullptr},
    {"mirror", probe_mirror, METH_NOARGS, nullptr},
    {"identity", probe_identity, METH_O, nullptr},
    {"check", probe_check, METH_NOARGS, nullptr},
    {"registered", probe_registered, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyModuleDef PROBE_MODULE = {PyModuleDef_HEAD_INIT, "_probe", nullptr, -1, PROBE_METHODS,
                            nullptr, nullptr, nullptr, nullptr};

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kestrovin::testing::ensure_python();
    pyapi::Gil gil;
    python::startup_environment_check();
    python::install_custom_eval_function();
    PyObject* module = PyModule_Create(&PROBE_MODULE);
    PyDict_SetItemString(PyImport_GetModuleDict(), "_probe", module);
    Py_DECREF(module);
  }

  // Runs `source` in a fresh namespace (file name "probe.py") and returns that namespace.
  static pyapi::Owned run(const char* source) {
    pyapi::Owned globals = pyapi::Owned::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    pyapi::Owned code = pyapi::Owned::steal(Py_CompileString(source, "probe.py", Py_file_input));
    EXPECT_TRUE(code) << pyapi::take_error_text();
    if (!code) return globals;
    pyapi::Owned result = pyapi::Owned::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    EXPECT_TRUE(result) << pyapi::take_error_text();
    return globals;
  }
  static PyObject* get(const pyapi::Owned& ns, const char* name) { return PyDict_GetItemString(ns.get(), name); }
};

}  // namespace

TEST_F(Installed, FramesAreMirroredWithTheirIdentitiesAndOffsets) {
  pyapi::Gil gil;
  EXPECT_GE(python::PYCODE_INDEX.load(), 0);
  auto ns = run(R"(
import _probe, sys
def outer():
    return inner()
def inner():
    return _probe.mirror(), sys._getframe().f_lineno, _probe.check(), _probe.registered()
stacks, line, checked_line, registered = outer()
after = _probe.registered()
)");
  PyObject* stacks = get(ns, "stacks");
  ASSERT_TRUE(stacks != nullptr && PyList_Check(stacks));
  Py_ssize_t n = PyList_GET_SIZE(stacks);
  ASSERT_EQ(n, 3);  // module code, outer, inner: the test thread has no other Python frames

  pyapi::Owned outer_code = pyapi::Owned::steal(code_of(get(ns, "outer")));
  pyapi::Owned inner_code = pyapi::Owned::steal(code_of(get(ns, "inner")));
  auto outer_id = python::get_code_object_function_id(outer_code.get());
  auto inner_id = python::get_code_object_function_id(inner_code.get());
  ASSERT_TRUE(outer_id && inner_id);
  EXPECT_EQ(*outer_id, python::calculate_function_id("probe.py", "outer", 3));
  EXPECT_EQ(*inner_id, python::calculate_function_id("probe.py", "inner", 5));

  auto entry = [&](Py_ssize_t i) {
    PyObject* t = PyList_GET_ITEM(stacks, i);
    return std::pair{PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(t, 0)), static_cast<int32_t>(PyLong_AsLong(PyTuple_GET_ITEM(t, 1)))};
  };
  EXPECT_EQ(entry(1).first, outer_id->as_u64());
  EXPECT_EQ(entry(2).first, inner_id->as_u64());
  // Offsets resolve to the lines of the calls.
  python::Linetable outer_table = python::code_linetable(outer_code.get());
  python::Linetable inner_table = python::code_linetable(inner_code.get());
  EXPECT_EQ(outer_table.get_line_number(entry(1).second), 4);
  EXPECT_EQ(inner_table.get_line_number(entry(2).second), 6);
  EXPECT_EQ(PyLong_AsLong(get(ns, "line")), 6);
  EXPECT_EQ(PyLong_AsLong(get(ns, "checked_line")), 6);
  // Registered while frames ran; gone once the outermost returned.
  EXPECT_EQ(get(ns, "registered"), Py_True);
  EXPECT_EQ(python::THREAD_STACK.get().depth(), 0);
  EXPECT_FALSE(python::ALL_THREAD_FRAMES->thread_ids().size() > 0 &&
               std::count(python::ALL_THREAD_FRAMES->thread_ids().begin(), python::ALL_THREAD_FRAMES->thread_ids().end(),
                          performance::current_thread_id()) > 0);
}

TEST_F(Installed, SameDefinitionSameIdentityAndAllOnesStoredSaturated) {
  pyapi::Gil gil;
  auto ns = run(R"(
import _probe
src = "def twin():\n    return 1\n"
a, b = {}, {}
exec(compile(src, "twins.py", "exec"), a)
exec(compile(src, "twins.py", "exec"), b)
before = _probe.identity(a["twin"].__code__)
a["twin"](); b["twin"]()
ida, idb = _probe.identity(a["twin"].__code__), _probe.identity(b["twin"].__code__)
same_object = a["twin"].__code__ is b["twin"].__code__
)");
  EXPECT_EQ(get(ns, "before"), Py_None);  // assigned on first evaluation, not on creation
  EXPECT_EQ(get(ns, "same_object"), Py_False);
  EXPECT_EQ(PyLong_AsUnsignedLongLong(get(ns, "ida")), python::calculate_function_id("twins.py", "twin", 1).as_u64());
  EXPECT_EQ(PyObject_RichCompareBool(get(ns, "ida"), get(ns, "idb"), Py_EQ), 1);

  // The slot holds identity + 1, saturating: all ones is stored as all ones.
  PyObject* scratch = reinterpret_cast<PyObject*>(PyCode_NewEmpty("x.py", "y", 1));
  ASSERT_EQ(python::get_code_object_function_id(scratch), std::nullopt);
  ASSERT_EQ(PyUnstable_Code_SetExtra(scratch, python::PYCODE_INDEX.load(), reinterpret_cast<void*>(UINTPTR_MAX)), 0);
  EXPECT_EQ(python::get_code_object_function_id(scratch), FunctionId::new_(UINT64_MAX - 1));
  EXPECT_EQ(PyCode_GetExtraFast(scratch, python::PYCODE_INDEX.load() + 1), 0u);  // no such slot
  Py_DECREF(scratch);
}

namespace {

// What another user's free function received: its own value, NULL, anything else.
int FREED_THEIRS = 0, FREED_NULL = 0, FREED_OTHER = 0;
constexpr uintptr_t THEIR_VALUE = 0x5eed;
void record_free(void* value) {
  if (reinterpret_cast<uintptr_t>(value) == THEIR_VALUE) FREED_THEIRS++;
  else if (value == nullptr) FREED_NULL++;
  else FREED_OTHER++;
}

}  // namespace

TEST_F(Installed, AnotherCodeExtraUserKeepsItsSlotAndNeverSeesAnIdentity) {
  pyapi::Gil gil;
  Py_ssize_t theirs = PyUnstable_Eval_RequestCodeExtraIndex(record_free);
  ASSERT_GE(theirs, 0);
  auto ns = run("def both(): return 1\ndef ours_only(): return 2\n");
  PyObject* both = pyapi::Owned::steal(code_of(get(ns, "both"))).get();
  PyObject* ours_only = pyapi::Owned::steal(code_of(get(ns, "ours_only"))).get();  // borrowed from here on
  ASSERT_EQ(PyUnstable_Code_SetExtra(both, theirs, reinterpret_cast<void*>(THEIR_VALUE)), 0);
  pyapi::Owned::steal(PyObject_CallNoArgs(get(ns, "both")));
  pyapi::Owned::steal(PyObject_CallNoArgs(get(ns, "ours_only")));

  void* value = nullptr;
  ASSERT_EQ(PyUnstable_Code_GetExtra(both, theirs, &value), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(value), THEIR_VALUE);
  EXPECT_EQ(python::get_code_object_function_id(both), python::calculate_function_id("probe.py", "both", 1));
  EXPECT_EQ(python::get_code_object_function_id(ours_only), python::calculate_function_id("probe.py", "ours_only", 2));

  // Dropping the code objects runs their free function for every slot: their value once, NULL
  // for the slot that only the profiler filled, and never one of the profiler's identities.
  PyDict_Clear(ns.get());
  EXPECT_EQ(FREED_THEIRS, 1);
  EXPECT_GE(FREED_NULL, 1);
  EXPECT_EQ(FREED_OTHER, 0);
}

TEST_F(Installed, ExportsAgreeWithTheInterpreterAcrossConstructs) {
  pyapi::Gil gil;
  auto ns = run(R"(
import _probe, sys, asyncio
bad = []
def at(got, expected_line):
    if got != expected_line: bad.append((expected_line, got))
def f(): at(_probe.check(), sys._getframe().f_lineno)
class C:
    at(_probe.check(), sys._getframe().f_lineno)
    def m(self): at(_probe.check(), sys._getframe().f_lineno)
def gen():
    at(_probe.check(), sys._getframe().f_lineno); yield 1
    at(_probe.check(), sys._getframe().f_lineno); yield 2
async def co():
    at(_probe.check(), sys._getframe().f_lineno)
    await asyncio.sleep(0)
    at(_probe.check(), sys._getframe().f_lineno)
def deco(fn):
    def wrapper(*a):
        at(_probe.check(), sys._getframe().f_lineno); return fn(*a)
    return wrapper
@deco
def decorated(): at(_probe.check(), sys._getframe().f_lineno)
def rec(n):
    if n: return rec(n - 1)
    at(_probe.check(), sys._getframe().f_lineno)
f(); C().m(); list(gen()); asyncio.run(co()); decorated(); rec(50)
[at(_probe.check(), sys._getframe().f_lineno) for _ in range(2)]
(lambda: at(_probe.check(), sys._getframe().f_lineno))()
try:
    at(_probe.check(), sys._getframe().f_lineno); raise ValueError
except ValueError:
    at(_probe.check(), sys._getframe().f_lineno)
finally:
    at(_probe.check(), sys._getframe().f_lineno)
)");
  PyObject* bad = get(ns, "bad");
  ASSERT_TRUE(bad != nullptr);
  EXPECT_EQ(PyList_GET_SIZE(bad), 0) << pyapi::to_text(bad).value_or("?");
}

TEST_F(Installed, NoFrameOnAThreadThatRunsNoPython) {
  _PyInterpreterFrame* seen = reinterpret_cast<_PyInterpreterFrame*>(1);
  int line = 0;
  std::thread([&] {
    pyapi::Gil gil;
    seen = get_current_python_frame();
    line = kestrovin_get_current_line_number();
  }).join();
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(line, -1);
}

// As the interpreter finalises, it ends any other thread that takes the interpreter lock (again):
// pthread_exit, an unwind through every frame of the thread. The thread here waits, as a daemon
// thread of the program does, several Python frames deep and below a C function that calls back
// into Python, inside a Python-callable function of the profiler's that holds a no-tracking guard
// and a reference and has released the lock. Wherever it takes the lock again, its end must pass
// the hook's frames, the call helper and the lock scopes, and leave the mirror empty, the thread
// out of the registry, the tracking state as before the guard, and the reference as it was (the
// interpreter has finished with the thread's objects).
TEST_F(Installed, AThreadEndedAtFinalisationUnderTheHookLeavesItsStateConsistent) {
  for (const char* how : {"scope", "inner", "python"}) {
    SCOPED_TRACE(how);
    static const char* HOW;
    HOW = how;
    int status = kestrovin::testing::child_exit_status([] {
      Ending ending;
      ENDING = &ending;
      PyGILState_STATE gil = PyGILState_Ensure();
      ending.held = PyBytes_FromStringAndSize(nullptr, 4096);
      Py_INCREF(ending.held);  // never freed, so that its count can be read after finalisation
      // As the interpreter empties its module table, once finalisation has begun (when it ends a
      // program's daemon threads), lets the thread go on and waits for its end.
      run(R"(
import sys, types, _thread, _probe
class EndWaitingThread:
    def __init__(self):
        self.lock = _thread.allocate_lock()
        self.lock.acquire()
    def __del__(self, end=_probe.end_waiting_thread):
        self.lock.release()
        end()
holder = types.ModuleType("_end_waiting_thread")
holder.hook = EndWaitingThread()
sys.modules[holder.__name__] = holder
)");
      int started = pthread_create(
          &ending.waiter, nullptr,
          [](void*) -> void* {
            (void)AFTER_UNWIND;  // its destructor runs at this thread's end
            memory::thread_state::enable_tracking_on_thread_start();
            PyGILState_Ensure();
            // `wait` keeps the lock, not the module that holds the hook.
            std::string source = std::string(R"(
import sys, _probe
def wait(lock=sys.modules["_end_waiting_thread"].hook.lock):
    _probe.mark_waiting()
    lock.acquire()
def outer():
    return middle()
def middle():
    return sorted([2, 1], key=lambda value: _probe.wait_for_finalisation(")") +
                                 HOW + R"(", wait) or value)
outer()
)";
            run(source.c_str());
            return nullptr;  // never reached: the thread ends in the wait
          },
          nullptr);
      if (started != 0) return 1;
      Py_BEGIN_ALLOW_THREADS
      std::unique_lock lock(ending.mutex);
      ending.changed.wait(lock, [&] { return ending.waiting; });
      Py_END_ALLOW_THREADS
      (void)gil;
      ending.references_while_waiting = Py_REFCNT(ending.held);
      if (Py_FinalizeEx() != 0) return 2;
      if (!ending.ended_while_finalising) return 3;

      // module code, outer, middle and the key function were mirrored while it waited
      if (ending.depth_while_waiting != 4 || !ending.registered_while_waiting) return 4;
      if (!ending.state_while_waiting || ending.state_while_waiting->kind != ThreadState::Kind::TemporarilyNotTracking ||
          ending.state_while_waiting->additional_no_tracking_counter != 0)
        return 5;
      if (ending.stack->depth() != 0) return 6;
      auto ids = python::ALL_THREAD_FRAMES->thread_ids();
      if (std::count(ids.begin(), ids.end(), ending.thread) != 0) return 7;
      if (!ending.state_after_unwind || ending.state_after_unwind->kind != ThreadState::Kind::Tracking) return 8;
      if (Py_REFCNT(ending.held) != ending.references_while_waiting) return 9;
      return 0;
    });
    // Before the thread's frames let its end pass, the process aborted here.
    EXPECT_EQ(status, 0);
  }
}

TEST(InstallHook, WithoutTheInterpreterLockPanics) {
  kestrovin::testing::ensure_python();  // leaves this thread without the lock
  EXPECT_THROW(python::install_custom_eval_function(), Panic);
}
