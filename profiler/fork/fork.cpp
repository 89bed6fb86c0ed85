#include "fork/fork.h"

#include <Python.h>
#include <pthread.h>

#include "job/jobs.h"
#include "memory/api.h"
#include "memory/thread_state.h"
#include "native_thread.h"
#include "panics.h"
#include "pyapi/entry.h"
#include "pyapi/pyapi.h"
#include "python/fingerprint.h"
#include "python/thread_stack.h"

namespace kestrovin::fork {

namespace {

// This thread is inside a fork made through Python's os.fork.
constinit thread_local bool FORK_WITHOUT_EXECVE = false;

PyObject* py_before_fork_without_execve(PyObject*, PyObject*) {
  FORK_WITHOUT_EXECVE = true;
  Py_RETURN_NONE;
}

PyMethodDef FORK_METHODS[] = {
    {"before_fork_without_execve", py_before_fork_without_execve, METH_NOARGS,
     "before_fork_without_execve()\n--\n\nPrepare for fork()-without-execve()."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef FORK_MODULE = {PyModuleDef_HEAD_INIT, "_kestrovin_fork", "Define a new Python module.", -1, FORK_METHODS,
                           nullptr, nullptr, nullptr, nullptr};

// Called by fork() itself: nothing may unwind into it.
void child_handler() noexcept { panics::catch_at_entry([] { reset_after_fork(); }, [] {}); }
void parent_handler() noexcept { panics::catch_at_entry([] { after_fork_in_parent_process(); }, [] {}); }

}  // namespace

void register_fork_handlers() {
  {
    pyapi::Gil gil;
    if (!pyapi::run_snippet("\nimport os\nimport sys\ndef __handler():\n    from kestrovin.api import _load_module\n"
                            "    module =  _load_module(\"_kestrovin_fork\")\n"
                            "    os.register_at_fork(before=module.before_fork_without_execve)\n__handler()\n",
                            nullptr)) {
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
  memory::thread_state::reinitialize_THREAD_STATE();
  {
    auto guard = memory::thread_state::prevent_tracking();
    python::reinitialize_THREAD_STACK();
    native_thread::reinitialize_THREAD_LOCAL_DLL();
    memory::api::reinitialize_PID_static();
    memory::api::reinitialize_UPDATE_STATE_static();
    native_thread::reinitialize_TID_TO_DLL_static();
    native_thread::reinitialize_TID_REGISTRY_static();
    python::reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static();
    python::reinitialize_ALL_THREAD_FRAMES_static();
    configuration::reinitialize_CONFIGURATION_static();
    // The parent's job (its sampler thread does not exist here) is not the child's: finishing
    // it at the child's exit would join a thread that is not there.
    job::reinitialize_JOB_SESSION_static();
  }
  // Profiling the child itself needs the parent/child channel, which is not built yet: until
  // then the child runs unprofiled (its handle to the state thread stays not started, so every
  // command is dropped) rather than queueing commands that nobody reads.
}

}  // namespace kestrovin::fork

PyMODINIT_FUNC PyInit__kestrovin_fork() { return PyModule_Create(&kestrovin::fork::FORK_MODULE); }
