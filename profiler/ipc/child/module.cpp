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

constexpr const char* REGISTER_EXIT_HANDLER =
    "\nimport atexit\nfrom kestrovin.api import _load_module\nchild_ipc = _load_module(\"_kestrovin_child_ipc\")\n"
    "atexit.register(child_ipc.clear_child_ipc_queue)\n";

// A pending call of the interpreter: runs on the main thread with the interpreter lock held. Its
// source can fail only when the companion package or the module can't be loaded; then the exit
// handler is simply not registered, and the reason is told once.
int shutdown_hook(void*) noexcept {
  try {
    auto guard = memory::thread_state::prevent_tracking();
    pyapi::Gil gil;
    // The hook runs whenever the interpreter next looks at its pending calls, in the middle of
    // the program, whose `__main__` must keep its own `atexit` and the like.
    if (!pyapi::run_in_own_namespace(REGISTER_EXIT_HANDLER)) {
      print_error_line("=Kestrovin= Could not register the child's exit handler: " + pyapi::take_error_text() + "\n");
    }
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
