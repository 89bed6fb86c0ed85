// The module whose functions arrive with the child-process subsystem. It exists now so the
// companion package can load every module by name from the preloaded file.

#include <Python.h>

namespace {

PyModuleDef CHILD_IPC_MODULE = {PyModuleDef_HEAD_INIT, "_kestrovin_child_ipc", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__kestrovin_child_ipc() { return PyModule_Create(&CHILD_IPC_MODULE); }
