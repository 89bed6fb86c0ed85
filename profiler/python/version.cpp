/*
 * Reads the interpreter's version text once under the interpreter lock and caches it.
 */
#include "python/version.h"

#include <Python.h>

#include "pyapi/pyapi.h"

namespace kestrovin {

const std::string& PYTHON_VERSION() {
  static const std::string VERSION = [] {
    pyapi::Gil gil;
    return std::string(Py_GetVersion());
  }();
  return VERSION;
}

}  // namespace kestrovin
