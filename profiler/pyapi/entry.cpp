/*
 * Turns the exception being handled at a Python-callable boundary into a panic, then sets a
 * pending Python error of a type made once, or RuntimeError when that type could not be made.
 */
#include "pyapi/entry.h"

#include <exception>
#include <string>

namespace kestrovin::pyapi {

PyObject* panic_exception_type() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "_kestrovin_setup.PanicException", "An internal error of the profiler; profiling has stopped.",
      PyExc_BaseException, nullptr);
  return type != nullptr ? type : PyExc_RuntimeError;
}

void raise_panic_from_current_exception() noexcept {
  panics::panic_from_current_exception();
  std::string text;
  try {
    try {
      // Rethrows the exception being handled so the catches below can tell its kind.
      throw;
    } catch (const Panic& p) {
      text = p.message();
    } catch (const std::exception& e) {
      text = std::string("unexpected exception: ") + e.what();
    } catch (...) {
      text = "unexpected exception of unknown type";
    }
  } catch (...) {
    // No memory for the text: the exception goes without it.
  }
  // When building the text failed, the error is set with an empty message.
  PyErr_SetString(panic_exception_type(), text.c_str());
}

}  // namespace kestrovin::pyapi
