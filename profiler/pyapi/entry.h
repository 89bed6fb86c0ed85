#pragma once
// The boundary between Python callers and the profiler: any exception that reaches a
// Python-callable function becomes a panic (profiling is marked broken; the panic hook has run)
// and is raised as PanicException, a BaseException like SystemExit, so that `except Exception`
// in the program does not swallow it.

#include <Python.h>

#include "core/panics.h"

namespace kestrovin::pyapi {

// The exception type raised for panics; created once per process, never released.
PyObject* panic_exception_type();

// Call only inside a catch block: makes the exception being handled a panic and sets the
// Python error for it. Requires the interpreter lock.
void raise_panic_from_current_exception() noexcept;

template <class F>
PyObject* python_entry(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    raise_panic_from_current_exception();
  }
  return nullptr;
}

}  // namespace kestrovin::pyapi
