// Module `_kestrovin_jobs`: the Python face of the job API.

#include <Python.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/configuration.h"
#include "core/panics.h"
#include "core/thread_state.h"
#include "job/jobs.h"
#include "memory/api.h"
#include "pyapi/entry.h"
#include "pyapi/pyapi.h"
#include "python/eval_hook.h"

namespace kestrovin::job {

namespace {

using pyapi::Owned;

// Fast-call arguments by name: positional first, then keywords. Fills `out` (borrowed
// references, null when not given) or sets the interpreter's usual TypeError.
bool parse_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::initializer_list<const char*> names, size_t required, PyObject** out) {
  // Positional arguments beyond the parameter count are refused, and the wording depends on
  // whether every parameter is required. For example, start_job has 2 names and 1 required, so
  // three positional values give "start_job() takes from 1 to 2 positional arguments but 3 were
  // given".
  const auto count = static_cast<Py_ssize_t>(names.size());
  if (nargs > count) {
    if (required == names.size())
      PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", function, count,
                   count == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    else
      PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zd positional arguments but %zd %s given", function,
                   required, count, nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  // Positional values fill the first slots in order, and the rest start as null. The keyword and
  // required checks below rely on null meaning "not given".
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  // Under the fast-call convention the keyword values follow the positional ones in `args`, so
  // keyword k sits at args[nargs + k].
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t index = 0;
    for (const char* name : names) {
      if (PyUnicode_CompareWithASCIIString(key, name) == 0) break;
      ++index;
    }
    // The name search ran off the end, so the keyword matches no parameter.
    if (index == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
      return false;
    }
    // This catches a keyword that repeats a slot already filled, such as start_job("a",
    // job_id="b").
    if (out[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", function, key);
      return false;
    }
    out[index] = args[nargs + k];
  }
  size_t index = 0;
  // Only the first `required` names must be present. The first missing one is reported alone,
  // which is why the text always says "1 required".
  for (const char* name : names) {
    if (index < required && out[index] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", function, name);
      return false;
    }
    ++index;
  }
  return true;
}

// A str argument's text (lone surrogates replaced), or the TypeError naming the argument.
std::optional<std::string> str_argument(const char* name, PyObject* value) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'str'", name,
                 Py_TYPE(value)->tp_name);
    return std::nullopt;
  }
  return pyapi::str_lossy(value);
}

// None, a str or an os.PathLike, as a file system path with the bytes Python would use.
bool path_argument(const char* name, PyObject* value, std::optional<std::filesystem::path>& out) {
  // A parameter that was not given and an explicit None both leave the output path empty.
  if (value == nullptr || value == Py_None) {
    out.reset();
    return true;
  }
  // Only str and objects with `__fspath__` pass this check. Bytes therefore get this TypeError
  // here, even though PyUnicode_FSConverter would accept them.
  if (!PyUnicode_Check(value) && !PyObject_HasAttrString(value, "__fspath__")) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'PathBuf'", name,
                 Py_TYPE(value)->tp_name);
    return false;
  }
  PyObject* converted = nullptr;
  // When the conversion fails, the Python error it set is returned as is. On success it yields a
  // new bytes object in the file system encoding.
  if (!PyUnicode_FSConverter(value, &converted)) return false;
  Owned bytes = Owned::steal(converted);
  // The length is passed explicitly, so every byte of the converted value ends up in the path.
  out = std::filesystem::path(
      std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))));
  return true;
}

PyObject* py_set_job_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyapi::python_entry([&]() -> PyObject* {
    PyObject* values[1];
    if (!parse_arguments("set_job_id", args, nargs, kwnames, {"job_id"}, 1, values)) return nullptr;
    auto job_id = str_argument("job_id", values[0]);
    if (!job_id) return nullptr;
    set_job_id(std::move(*job_id));
    Py_RETURN_NONE;
  });
}

PyObject* py_start_job(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyapi::python_entry([&]() -> PyObject* {
    PyObject* values[2];
    // job_id is required and output_path is optional, defaulting to no path.
    if (!parse_arguments("start_job", args, nargs, kwnames, {"job_id", "output_path"}, 1, values)) return nullptr;
    auto job_id = str_argument("job_id", values[0]);
    if (!job_id) return nullptr;
    std::optional<std::filesystem::path> output_path;
    if (!path_argument("output_path", values[1], output_path)) return nullptr;
    // A refused start, for example while a job runs or in a child process, becomes a RuntimeError
    // carrying the refusal's text.
    if (auto started = start_job(std::move(*job_id), std::move(output_path)); !started) {
      PyErr_SetString(PyExc_RuntimeError, started.error().display().c_str());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* py_finish_job(PyObject*, PyObject*) {
  return pyapi::python_entry([&]() -> PyObject* {
    // When profiling is broken, this returns None without finishing or reporting the job.
    if (panics::PROFILING_BROKEN.is_broken()) Py_RETURN_NONE;
    // Before the report is written: a replaced frame hook means its call stacks are incomplete.
    python::check_eval_hook_still_installed();
    {
      // finish_job has to run without the interpreter lock, because writing the report needs that
      // lock on another thread.
      pyapi::ReleaseGil released;
      finish_job();
    }
    Py_RETURN_NONE;
  });
}

PyObject* py_job_status(PyObject*, PyObject*) {
  return pyapi::python_entry([&]() -> PyObject* {
    Owned dict = Owned::steal(PyDict_New());
    if (!dict) return nullptr;
    const JobStatus status = job_status();
    // `set` fails when the value could not be created or could not be inserted, and the dict is
    // then not returned. Because of the `&&` chain below, the first failure stops the rest.
    const auto set = [&](const char* key, Owned value) {
      return value && PyDict_SetItemString(dict.get(), key, value.get()) == 0;
    };
    const auto str = [](const std::string& text) {
      return Owned::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    };
    if (!set("in_job", Owned::borrow(status.in_job ? Py_True : Py_False))) return nullptr;
    // Outside a job the result holds only in_job=False.
    if (!status.in_job) return dict.release();
    // download_key is "N/A" when the job is not registered, None when it is registered without a
    // key, and the key otherwise. decryption_key is "N/A" unless the job is registered.
    const bool filled =
        set("id", str(status.id)) && set("peak_memory_kb", Owned::steal(PyLong_FromUnsignedLongLong(status.peak_memory_kb))) &&
        set("download_key", !status.registered ? str("N/A")
                            : status.download_key ? str(*status.download_key)
                                                  : Owned::borrow(Py_None)) &&
        set("decryption_key", str(status.registered ? status.decryption_key : "N/A"));
    return filled ? dict.release() : nullptr;
  });
}

PyObject* py_abort_profiling(PyObject*, PyObject*) {
  return pyapi::python_entry([&]() -> PyObject* {
    memory::api::UPDATE_STATE->abort_profiling();
    Py_RETURN_NONE;
  });
}

PyObject* py_is_parent_process(PyObject*, PyObject*) {
  return pyapi::python_entry([&]() -> PyObject* {
    auto guard = memory::thread_state::prevent_tracking();
    // This returns True unless the configuration marks the process as a child.
    return PyBool_FromLong(!configuration::CONFIGURATION->is_child());
  });
}

template <class F>
PyCFunction fastcall(F* function) {
  // Fast-call functions have a different signature from PyCFunction. They are cast through a plain
  // function pointer type so they can sit in the table, and the METH_FASTCALL | METH_KEYWORDS
  // flags tell the interpreter how to call them.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The all-null entry ends the table. In each docstring, the line before "--" is the text signature
// that introspection shows.
PyMethodDef JOBS_METHODS[] = {
    {"set_job_id", fastcall(py_set_job_id), METH_FASTCALL | METH_KEYWORDS,
     "set_job_id(job_id)\n--\n\nSet the job ID for the current job. Called from kestrovin/api."},
    {"start_job", fastcall(py_start_job), METH_FASTCALL | METH_KEYWORDS,
     "start_job(job_id, output_path=None)\n--\n\nStart a new job, the Python API."},
    {"finish_job", py_finish_job, METH_NOARGS, "finish_job()\n--\n\nFinish the current job."},
    {"job_status", py_job_status, METH_NOARGS, "job_status($module)\n--\n\nGet the job status."},
    {"abort_profiling", py_abort_profiling, METH_NOARGS, "abort_profiling()\n--\n\nCompletely shut down profiling."},
    {"is_parent_process", py_is_parent_process, METH_NOARGS, "is_parent_process()\n--\n\nAre we parent process?"},
    {nullptr, nullptr, 0, nullptr},
};

// A size of -1 gives the module no per-module state, so it can't be re-initialised in
// sub-interpreters.
PyModuleDef JOBS_MODULE = {PyModuleDef_HEAD_INIT, "_kestrovin_jobs", "Define a new Python module.", -1, JOBS_METHODS,
                           nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace kestrovin::job

// The init function's name has to be PyInit_ followed by the module's name `_kestrovin_jobs` for
// the import to find it.
PyMODINIT_FUNC PyInit__kestrovin_jobs() { return PyModule_Create(&kestrovin::job::JOBS_MODULE); }
