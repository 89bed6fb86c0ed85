#pragma once
// The boundary between Python callers and the profiler: a panic that reaches a Python-callable
// function becomes a Python exception (PanicException, a BaseException like SystemExit, so
// that `except Exception` in the program does not swallow it); other C++ exceptions become
// RuntimeError.

#include <Python.h>

#include <exception>
#include <new>

#include "panics.h"

namespace kestrovin::pyapi {

// The exception type raised for panics; created once per process, never released.
PyObject* panic_exception_type();

template <class F>
PyObject* python_entry(F&& body) noexcept {
  try {
    return body();
  } catch (const Panic& p) {
    PyErr_SetString(panic_exception_type(), p.message().c_str());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown internal error");
  }
  return nullptr;
}

}  // namespace kestrovin::pyapi
