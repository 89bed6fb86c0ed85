#include "python/linecache.h"

#include <Python.h>

#include "pyapi/pyapi.h"

namespace kestrovin::python::linecache {

std::string LineCacher::get_source_line(std::string_view filename, uint32_t line) const {
  if (line == 0) return std::string();
  // A report written while the interpreter is already gone has no cache to ask.
  if (!Py_IsInitialized()) return std::string();
  pyapi::Gil gil;
  // Any failure on the way is an empty line; nothing is reported.
  auto fail = [] {
    PyErr_Clear();
    return std::string();
  };
  pyapi::Owned module = pyapi::Owned::steal(PyImport_ImportModule("linecache"));
  if (!module) return fail();
  pyapi::Owned getline = pyapi::Owned::steal(PyObject_GetAttrString(module.get(), "getline"));
  if (!getline) return fail();
  pyapi::Owned name = pyapi::Owned::steal(
      PyUnicode_DecodeUTF8(filename.data(), static_cast<Py_ssize_t>(filename.size()), "surrogateescape"));
  if (!name) return fail();
  pyapi::Owned number = pyapi::Owned::steal(PyLong_FromUnsignedLong(line));
  if (!number) return fail();
  pyapi::Owned result =
      pyapi::Owned::steal(PyObject_CallFunctionObjArgs(getline.get(), name.get(), number.get(), nullptr));
  if (!result) return fail();
  auto text = pyapi::to_text(result.get());
  if (!text) return fail();
  return *text;
}

}  // namespace kestrovin::python::linecache
