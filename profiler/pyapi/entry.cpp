#include "pyapi/entry.h"

namespace kestrovin::pyapi {

PyObject* panic_exception_type() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "_kestrovin_setup.PanicException", "An internal error of the profiler; profiling has stopped.",
      PyExc_BaseException, nullptr);
  return type != nullptr ? type : PyExc_RuntimeError;
}

}  // namespace kestrovin::pyapi
