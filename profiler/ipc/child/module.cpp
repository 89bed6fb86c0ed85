// Module `_kestrovin_child_ipc` and the registration of the child's exit handler.

#include <Python.h>

#include <string>

#include "core/panics.h"
#include "core/thread_state.h"
#include "ipc/child/child.h"
#include "ipc/framing.h"
#include "memory/api.h"
#include "pyapi/entry.h"
#include "pyapi/pyapi.h"

namespace kestrovin::ipc::child {

namespace {

// Run at interpreter exit: closes the local queue and waits (up to 1,000 × 1 ms, without the
// interpreter lock) until the IPC thread has sent what was left in it.
PyObject* py_clear_child_ipc_queue(PyObject*, PyObject*) {
  return pyapi::python_entry([]() -> PyObject* {
    if (panics::PROFILING_BROKEN.is_broken()) Py_RETURN_NONE;
    {
      pyapi::ReleaseGil released;
      memory::api::UPDATE_STATE->shutdown();
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef CHILD_IPC_METHODS[] = {
    {"clear_child_ipc_queue", py_clear_child_ipc_queue, METH_NOARGS,
     "clear_child_ipc_queue()\n--\n\nTry to clear out the child's IPC queue to be sent to parent; to be run at\n"
     "child process shutdown."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef CHILD_IPC_MODULE = {PyModuleDef_HEAD_INIT, "_kestrovin_child_ipc", "Define a new Python module.", -1,
                                CHILD_IPC_METHODS, nullptr, nullptr, nullptr, nullptr};

// `atexit.register(clear_child_ipc_queue)`, with the function of this library's own module: made
// here rather than looked up through the companion package, which would compile source and look
// for the library among the process's mappings in every forked child, a cost that a child which
// executes another program at once (a preexec_fn's) pays in full. Nothing of it lands in the
// program's `__main__`. False with the Python error set.
bool register_exit_handler() {
  pyapi::Owned atexit = pyapi::Owned::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  pyapi::Owned module = pyapi::Owned::steal(PyModule_Create(&CHILD_IPC_MODULE));
  if (!module) return false;
  pyapi::Owned clear = pyapi::Owned::steal(PyObject_GetAttrString(module.get(), "clear_child_ipc_queue"));
  if (!clear) return false;
  pyapi::Owned registered = pyapi::Owned::steal(PyObject_CallMethod(atexit.get(), "register", "O", clear.get()));
  return static_cast<bool>(registered);
}

// A pending call of the interpreter: runs on the main thread with the interpreter lock held. The
// registration fails only when the interpreter is short of memory or its atexit module is gone;
// then the exit handler is simply not registered, and the reason is told once.
int shutdown_hook(void*) noexcept {
  try {
    auto guard = memory::thread_state::prevent_tracking();
    pyapi::Gil gil;
    if (!register_exit_handler())
      print_error_line("=Kestrovin= Could not register the child's exit handler: " + pyapi::take_error_text() + "\n");
  } catch (...) {
    panics::panic_from_current_exception();
  }
  return 0;
}

}  // namespace

void register_shutdown_hook() {
  if (Py_AddPendingCall(shutdown_hook, nullptr) != 0)
    print_error_line("=Kestrovin= Could not queue the registration of the child's exit handler\n");
}

}  // namespace kestrovin::ipc::child

PyMODINIT_FUNC PyInit__kestrovin_child_ipc() { return PyModule_Create(&kestrovin::ipc::child::CHILD_IPC_MODULE); }
