#include "fork/fork.h"

#include <Python.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "core/panics.h"
#include "core/safe_lazy.h"
#include "core/thread_state.h"
#include "native_thread/descriptors.h"
#include "performance/sampler.h"
#include "pyapi/entry.h"
#include "pyapi/pyapi.h"
#include "python/eval_hook.h"
#include "util/log.h"

namespace kestrovin::fork {

namespace {

// This thread is inside a fork made through Python's os.fork.
constinit thread_local bool FORK_WITHOUT_EXECVE = false;

constinit std::atomic<ChildStartUp> CHILD_START_UP{nullptr};

PyObject* py_before_fork_without_execve(PyObject*, PyObject*) {
  FORK_WITHOUT_EXECVE = true;
  Py_RETURN_NONE;
}

PyObject* py_after_fork_in_child(PyObject*, PyObject*) {
  python::interpreter_rebuilt_after_fork();
  Py_RETURN_NONE;
}

PyMethodDef FORK_METHODS[] = {
    {"before_fork_without_execve", py_before_fork_without_execve, METH_NOARGS,
     "before_fork_without_execve()\n--\n\nPrepare for fork()-without-execve()."},
    {"after_fork_in_child", py_after_fork_in_child, METH_NOARGS,
     "after_fork_in_child()\n--\n\nThe interpreter has rebuilt its state in a forked child."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef FORK_MODULE = {PyModuleDef_HEAD_INIT, "_kestrovin_fork", "Define a new Python module.", -1, FORK_METHODS,
                           nullptr, nullptr, nullptr, nullptr};

// Called by fork() itself: nothing may unwind into it.
void child_handler() noexcept { panics::catch_at_entry([] { reset_after_fork(); }, [] {}); }
void parent_handler() noexcept { panics::catch_at_entry([] { after_fork_in_parent_process(); }, [] {}); }

}  // namespace

void register_fork_handlers(ChildStartUp start_up) {
  CHILD_START_UP.store(start_up, std::memory_order_release);
  {
    pyapi::Gil gil;
    if (!pyapi::run_in_own_namespace("\nimport os\nimport sys\ndef __handler():\n    from kestrovin.api import _load_module\n"
                              "    module =  _load_module(\"_kestrovin_fork\")\n"
                              "    os.register_at_fork(before=module.before_fork_without_execve,\n"
                              "                        after_in_child=module.after_fork_in_child)\n__handler()\n")) {
      panic("Failed to register the fork handlers: " + pyapi::take_error_text());
    }
  }
  (void)pthread_atfork(nullptr, parent_handler, child_handler);
}

void after_fork_in_parent_process() { FORK_WITHOUT_EXECVE = false; }

void reset_after_fork() {
  const bool marked = FORK_WITHOUT_EXECVE;
  FORK_WITHOUT_EXECVE = false;
  if (!marked) return;
  // Until os.fork's after_in_child hooks run, nothing started below may enter the interpreter.
  python::interpreter_rebuilding_after_fork();
  // The thread's tracking state first: the guard below needs a fresh one.
  memory::thread_state::reinitialize_THREAD_STATE();
  {
    auto guard = memory::thread_state::prevent_tracking();
    // Every value registered where it is defined (core/safe_lazy.h), in rank order.
    rebuild_all();
    // What the parent's channel left in the program's table where its threads could have no table
    // of their own: those threads are not here, and copies of its sockets would keep its
    // children, or its parent, from ever seeing a connection closed.
    native_thread::close_recorded_descriptors();
    performance::set_child_sampler(nullptr);
  }
  // Start-up again, as a child: it reads the rebuilt configuration (a child, since the parent
  // exported its IPC directory), points the handle at a new local queue and connects.
  ChildStartUp start_up = CHILD_START_UP.load(std::memory_order_acquire);
  if (start_up != nullptr && !start_up()) {
    auto guard = memory::thread_state::prevent_tracking();
    std::string text;
    {
      pyapi::Gil gil;
      text = pyapi::take_error_text();
    }
    log::error("kestrovin::fork", "Error reinitializing Kestrovin in subprocess: {}", text);
  }
}

}  // namespace kestrovin::fork

PyMODINIT_FUNC PyInit__kestrovin_fork() { return PyModule_Create(&kestrovin::fork::FORK_MODULE); }
