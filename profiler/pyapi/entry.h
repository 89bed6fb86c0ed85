#pragma once
// The boundary between Python callers and the profiler: any exception that reaches a
// Python-callable function becomes a panic (profiling is marked broken; the panic hook has run)
// and is raised as PanicException, a BaseException like SystemExit, so that `except Exception`
// in the program does not swallow it.

#include <Python.h>
#include <cxxabi.h>

#include "core/panics.h"

namespace kestrovin::pyapi {

// The exception type raised for panics; created once per process, never released.
PyObject* panic_exception_type();

// Call only inside a catch block: makes the exception being handled a panic and sets the
// Python error for it. Requires the interpreter lock.
void raise_panic_from_current_exception() noexcept;

// Runs the body of a Python-callable function. The unwind that ends the thread passes (the
// interpreter ends a daemon thread so when it takes the interpreter lock back at exit, as a
// ReleaseGil scope does): hence not noexcept.
template <class F>
KESTROVIN_LETS_THREAD_END_NOINLINE PyObject* python_entry(F&& body) {
  try {
    return body();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    raise_panic_from_current_exception();
  }
  return nullptr;
}

}  // namespace kestrovin::pyapi
