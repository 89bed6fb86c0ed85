#include "python/linecache.h"

#include <Python.h>

#include "pyapi/pyapi.h"
#include "util/hash.h"

namespace kestrovin::python::linecache {

namespace {

// The calling thread's scope, if one is active. Plain data: no constructor runs for it.
constinit thread_local ReportLines* ACTIVE = nullptr;

// linecache.getline(filename, line) through `getline` (a new reference is taken when null);
// requires the interpreter lock. Any failure on the way is an empty line; nothing is reported.
std::string ask_python(std::string_view filename, uint32_t line, PyObject*& getline) {
  auto fail = [] {
    PyErr_Clear();
    return std::string();
  };
  if (getline == nullptr) {
    pyapi::Owned module = pyapi::Owned::steal(PyImport_ImportModule("linecache"));
    if (!module) return fail();
    getline = PyObject_GetAttrString(module.get(), "getline");
    if (getline == nullptr) return fail();
  }
  pyapi::Owned name = pyapi::Owned::steal(
      PyUnicode_DecodeUTF8(filename.data(), static_cast<Py_ssize_t>(filename.size()), "surrogateescape"));
  if (!name) return fail();
  pyapi::Owned number = pyapi::Owned::steal(PyLong_FromUnsignedLong(line));
  if (!number) return fail();
  pyapi::Owned result = pyapi::Owned::steal(PyObject_CallFunctionObjArgs(getline, name.get(), number.get(), nullptr));
  if (!result) return fail();
  auto text = pyapi::to_text(result.get());
  if (!text) return fail();
  return *text;
}

}  // namespace

size_t ReportLines::KeyHash::operator()(const Key& key) const noexcept {
  return static_cast<size_t>(XXH3_64bits_withSeed(key.filename.data(), key.filename.size(), key.line));
}

ReportLines::ReportLines() {
  if (ACTIVE != nullptr) return;
  ACTIVE = this;
  active_ = true;
}

ReportLines::~ReportLines() {
  if (!active_) return;
  ACTIVE = nullptr;
  if (getline_ != nullptr && Py_IsInitialized()) {
    pyapi::Gil gil;
    Py_DECREF(static_cast<PyObject*>(getline_));
  }
}

std::string LineCacher::get_source_line(std::string_view filename, uint32_t line) const {
  if (line == 0) return std::string();
  // A report written while the interpreter is already gone has no cache to ask.
  if (!Py_IsInitialized()) return std::string();
  ReportLines* scope = ACTIVE;
  if (scope == nullptr) {
    pyapi::Gil gil;
    PyObject* getline = nullptr;
    std::string text = ask_python(filename, line, getline);
    Py_XDECREF(getline);
    return text;
  }
  if (auto found = scope->lines_.find(ReportLines::Key{filename, line}); found != scope->lines_.end())
    return found->second;
  std::string text;
  {
    pyapi::Gil gil;
    PyObject* getline = static_cast<PyObject*>(scope->getline_);
    text = ask_python(filename, line, getline);
    scope->getline_ = getline;
  }
  scope->lines_.emplace(ReportLines::StoredKey{std::string(filename), line}, text);
  return text;
}

}  // namespace kestrovin::python::linecache
