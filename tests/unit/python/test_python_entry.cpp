/*
 * Checks that pyapi::python_entry turns any C++ exception thrown inside it into a raised panic
 * exception carrying the expected message, and that it marks profiling as broken. Each case runs
 * in a forked child whose exit code reports the first check that failed.
 */
#include <Python.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <stdexcept>
#include <string>

#include "core/panics.h"
#include "pyapi/entry.h"
#include "pyapi/pyapi.h"
#include "python_env.h"

using namespace kestrovin;

TEST(PythonEntry, AnyExceptionIsRaisedAsAPanicAndBreaksProfiling) {
  struct Case {
    const char* name;
    void (*thrower)();
    const char* message;
  } cases[] = {
      {"panic", [] { panic("inner failure"); }, "inner failure"},
      {"standard exception", [] { throw std::runtime_error("boom"); }, "unexpected exception: boom"},
      {"out of memory", [] { throw std::bad_alloc(); }, "unexpected exception: std::bad_alloc"},
      {"anything else", [] { throw 7; }, "unexpected exception of unknown type"},
  };
  for (const auto& c : cases) {
    // A fresh process per case: the broken flag is never cleared.
    pid_t pid = fork();
    // The child answers only through its exit status: 0 means it passed, and 1 to 5 name the
    // failed check. _exit skips the test framework's teardown in the child.
    if (pid == 0) {
      kestrovin::testing::ensure_python();
      panics::install_panic_hook();
      pyapi::Gil gil;
      PyObject* result = pyapi::python_entry([&]() -> PyObject* {
        c.thrower();
        Py_RETURN_NONE;
      });
      // A null result means the callable's exception was turned into a pending Python error.
      if (result != nullptr) _exit(1);
      if (!PyErr_ExceptionMatches(pyapi::panic_exception_type())) _exit(2);
      // BaseException, so that `except Exception` in the program does not swallow it.
      if (PyErr_ExceptionMatches(PyExc_Exception)) _exit(3);
      std::string text = pyapi::take_error_text();
      if (text.find(c.message) == std::string::npos) _exit(4);
      _exit(panics::PROFILING_BROKEN.is_broken() ? 0 : 5);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
  }
}
