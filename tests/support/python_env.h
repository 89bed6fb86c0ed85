#pragma once
// Starts an embedded interpreter once for tests that call into Python; the test thread then
// runs without the interpreter lock, like the profiler's own threads.

#include <Python.h>

namespace kestrovin::testing {

inline void ensure_python() {
  static bool started = [] {
    Py_InitializeEx(0);
    PyEval_SaveThread();
    return true;
  }();
  (void)started;
}

}  // namespace kestrovin::testing
