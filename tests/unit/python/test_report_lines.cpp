// Source lines remembered for the length of one report: inside a scope each (file, line) is asked
// of Python once, on the scope's own thread only, and nothing is remembered after it.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "pyapi/pyapi.h"
#include "python/linecache.h"
#include "python_env.h"

using kestrovin::python::linecache::LineCacher;
using kestrovin::python::linecache::ReportLines;
namespace pyapi = kestrovin::pyapi;

namespace {

// linecache.getline replaced by one that counts its calls and answers "<file>:<line>".
class CountingGetline {
 public:
  CountingGetline() {
    kestrovin::testing::ensure_python();
    pyapi::Gil gil;
    EXPECT_TRUE(pyapi::run_snippet("import linecache\n"
                                   "_kv_saved_getline = linecache.getline\n"
                                   "_kv_calls = 0\n"
                                   "def _kv_getline(f, n):\n"
                                   "    global _kv_calls\n"
                                   "    _kv_calls += 1\n"
                                   "    return f'{f}:{n}\\n'\n"
                                   "linecache.getline = _kv_getline\n",
                                   nullptr));
  }
  ~CountingGetline() {
    pyapi::Gil gil;
    EXPECT_TRUE(pyapi::run_snippet("import linecache\nlinecache.getline = _kv_saved_getline\n", nullptr));
  }
  long calls() {
    pyapi::Gil gil;
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* calls = PyDict_GetItemString(PyModule_GetDict(main), "_kv_calls");
    return calls != nullptr ? PyLong_AsLong(calls) : -1;
  }
};

TEST(ReportLines, EachLineIsAskedOnceWhileTheScopeLives) {
  CountingGetline getline;
  LineCacher cacher;
  {
    ReportLines scope;
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(cacher.get_source_line("/a.py", 1), "/a.py:1\n");
      EXPECT_EQ(cacher.get_source_line("/a.py", 2), "/a.py:2\n");
      EXPECT_EQ(cacher.get_source_line("/b.py", 1), "/b.py:1\n");
    }
    EXPECT_EQ(getline.calls(), 3);
    {
      ReportLines inner;  // the outer scope stays in charge, also after this one ends
      EXPECT_EQ(cacher.get_source_line("/a.py", 1), "/a.py:1\n");
    }
    EXPECT_EQ(cacher.get_source_line("/a.py", 2), "/a.py:2\n");
    EXPECT_EQ(getline.calls(), 3);

    // Another thread has no scope of its own: it asks every time.
    std::thread other([&] {
      EXPECT_EQ(cacher.get_source_line("/a.py", 1), "/a.py:1\n");
      EXPECT_EQ(cacher.get_source_line("/a.py", 1), "/a.py:1\n");
    });
    other.join();
    EXPECT_EQ(getline.calls(), 5);
  }
  // After the scope, nothing is remembered.
  EXPECT_EQ(cacher.get_source_line("/a.py", 1), "/a.py:1\n");
  EXPECT_EQ(cacher.get_source_line("/a.py", 1), "/a.py:1\n");
  EXPECT_EQ(getline.calls(), 7);
}

}  // namespace
