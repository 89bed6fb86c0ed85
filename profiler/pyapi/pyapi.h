#pragma once
// Tiny RAII helpers over the CPython C API: owned references, interpreter-lock scopes, running a
// short Python source text, and turning the current Python error into text.
//
// Once the interpreter finalises, it ends every other thread that takes the interpreter lock
// (again): pthread_exit, an unwind that runs the destructors of the thread's C++ frames but
// leaves the thread without the lock, and maybe without its thread state, which the interpreter
// may have freed. On that way out these helpers neither release nor take the lock and touch no
// Python object; what they hold is left to the interpreter, as its own C frames leave theirs.

#include <Python.h>
#include <cxxabi.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/panics.h"

namespace kestrovin::native_thread {
bool has_own_descriptor_table() noexcept;
}

namespace kestrovin::pyapi {

namespace detail {
// Set once the interpreter has started to end the calling thread (see above).
constinit inline thread_local bool THREAD_ENDING = false;
}  // namespace detail

// Whether the calling thread has a current thread state: it has, whenever it holds the
// interpreter lock, but not once the interpreter ends it as it takes the lock back.
inline bool has_current_thread_state() noexcept { return _PyThreadState_UncheckedGet() != nullptr; }

// An owned (strong) reference; decref on drop. Only dropped with the interpreter lock held, but
// for the end of a thread that the interpreter ends (the reference is then left behind).
class Owned {
 public:
  Owned() = default;
  static Owned steal(PyObject* o) { return Owned(o); }
  static Owned borrow(PyObject* o) {
    Py_XINCREF(o);
    return Owned(o);
  }
  Owned(Owned&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(o_);
      o_ = std::exchange(other.o_, nullptr);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (o_ != nullptr && has_current_thread_state()) Py_DECREF(o_);
  }

  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  explicit Owned(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// Holds the interpreter lock for its scope (re-entrant: fine when the thread already holds it).
// Never on a thread with a descriptor table of its own: code of the program may run wherever the
// lock is held (finalizers run by the collector, for one), and there it would not find the
// program's descriptors. The debug build stops there.
// Taking it once the interpreter finalises ends the calling thread (pthread_exit), so code that
// takes it is never noexcept. Releasing it never ends the thread.
class Gil {
 public:
  KESTROVIN_LETS_THREAD_END_NOINLINE Gil() {
    KESTROVIN_DEBUG_ASSERT(!native_thread::has_own_descriptor_table());
    try {
      state_ = PyGILState_Ensure();
    } catch (const abi::__forced_unwind&) {
      detail::THREAD_ENDING = true;
      throw;
    }
  }
  ~Gil() {
    // Without a current thread state the thread is being ended under this scope, by Python code
    // it ran (a release and take of the lock): it no longer holds the lock.
    if (!has_current_thread_state()) {
      detail::THREAD_ENDING = true;
      return;
    }
    PyGILState_Release(state_);
  }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_ = PyGILState_UNLOCKED;
};

// Releases the interpreter lock for its scope when the calling thread holds it; otherwise does
// nothing. Takes it back on drop, so the caller ends in the lock state it began in. Once the
// interpreter finalises, taking the lock back ends a thread other than the finalising one there
// (pthread_exit): the destructor lets that unwind out, and its callers must too.
class ReleaseGil {
 public:
  ReleaseGil() {
    if (Py_IsInitialized() && PyGILState_Check()) save_ = PyEval_SaveThread();
  }
  KESTROVIN_LETS_THREAD_END_NOINLINE ~ReleaseGil() noexcept(false) {
    // A scope inside this one has already seen the thread being ended: taking the lock again
    // would start a second unwind inside the first, which terminates the process.
    if (save_ == nullptr || detail::THREAD_ENDING) return;
    try {
      PyEval_RestoreThread(save_);
    } catch (const abi::__forced_unwind&) {
      detail::THREAD_ENDING = true;
      throw;
    }
  }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* save_ = nullptr;
};

// Text of a Python object as str() gives it; none if that fails (the error is cleared).
inline std::optional<std::string> to_text(PyObject* o) {
  Owned s = Owned::steal(PyObject_Str(o));
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<size_t>(size));
}

// A str object's text with invalid sequences (lone surrogates) replaced.
inline std::string str_lossy(PyObject* unicode) {
  if (unicode == nullptr || !PyUnicode_Check(unicode)) return std::string();
  Owned bytes = Owned::steal(PyUnicode_AsEncodedString(unicode, "utf-8", "replace"));
  if (!bytes) {
    PyErr_Clear();
    return std::string();
  }
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// Takes the pending Python error (clearing it) and returns its display text, "Type: message".
inline std::string take_error_text() {
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return "unknown Python error";
  Owned owned = Owned::steal(exc);
  std::string type_name = Py_TYPE(exc)->tp_name;
  auto message = to_text(exc);
  if (!message || message->empty()) return type_name;
  return type_name + ": " + *message;
}

// Runs `source` as module code under the file name "<string>" with the __main__ module's
// namespace as globals and `locals` (or the same globals when null) as locals. Requires the
// interpreter lock. Returns false with the Python error pending when it raises.
inline bool run_snippet(std::string_view source, PyObject* locals) {
  PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
  if (main_module == nullptr) return false;
  PyObject* globals = PyModule_GetDict(main_module);  // borrowed
  std::string text(source);
  Owned code = Owned::steal(Py_CompileString(text.c_str(), "<string>", Py_file_input));
  if (!code) return false;
  Owned result = Owned::steal(PyEval_EvalCode(code.get(), globals, locals != nullptr ? locals : globals));
  return static_cast<bool>(result);
}

// Runs `source` as module code (file name "<string>") in a fresh namespace of its own, so that
// the names it binds never replace the program's own in `__main__`; what it registers (with
// atexit, os.register_at_fork) is kept alive there. Requires the interpreter lock. Returns false
// with the Python error pending when it raises.
inline bool run_in_own_namespace(std::string_view source) {
  Owned globals = Owned::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) return false;
  std::string text(source);
  Owned code = Owned::steal(Py_CompileString(text.c_str(), "<string>", Py_file_input));
  if (!code) return false;
  return static_cast<bool>(Owned::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get())));
}

}  // namespace kestrovin::pyapi
