#include <Python.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

#include "callstack/callstack.h"
#include "core/panics.h"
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

PyMethodDef PROBE_METHODS[] = {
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

TEST(InstallHook, WithoutTheInterpreterLockPanics) {
  kestrovin::testing::ensure_python();  // leaves this thread without the lock
  EXPECT_THROW(python::install_custom_eval_function(), Panic);
}
