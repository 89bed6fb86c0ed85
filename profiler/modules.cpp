// Modules whose functions arrive with the job and child-process subsystems. They exist
// now so the companion package can load every module by name from the preloaded file.

#include <Python.h>

namespace {

PyModuleDef JOBS_MODULE = {PyModuleDef_HEAD_INIT, "_kestrovin_jobs", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};
PyModuleDef CHILD_IPC_MODULE = {PyModuleDef_HEAD_INIT, "_kestrovin_child_ipc", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__kestrovin_jobs() { return PyModule_Create(&JOBS_MODULE); }
PyMODINIT_FUNC PyInit__kestrovin_child_ipc() { return PyModule_Create(&CHILD_IPC_MODULE); }
