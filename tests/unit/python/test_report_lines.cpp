// Source lines for the reports: read from the files the way the interpreter's line cache reads
// them (compared with linecache.getline itself), what only the interpreter knows copied
// beforehand, each file read once inside a scope, and no interpreter lock taken on the way.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/panics.h"
#include "native_thread/native_thread.h"
#include "pyapi/pyapi.h"
#include "python/linecache.h"
#include "python_env.h"

using kestrovin::python::linecache::InterpreterLines;
using kestrovin::python::linecache::LineCacher;
using kestrovin::python::linecache::ReportLines;
namespace pyapi = kestrovin::pyapi;
namespace fs = std::filesystem;

namespace {

// Makes a fresh directory under the system temp path; mkdtemp fills in the X characters in place,
// and the test aborts if that fails. The destructor removes the tree and ignores errors, so
// cleanup never throws.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "kestrovin-lines-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path = t;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write_bytes(const fs::path& path, const std::string& bytes) {
  // Binary and truncating, so the file holds exactly the given bytes, with no line-end translation
  // and nothing left from an earlier write.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void run_in_main(const std::string& source) {
  pyapi::Gil gil;
  // With no locals dictionary the snippet runs in __main__, which is where a later test looks up
  // _kv_loader_calls.
  ASSERT_TRUE(pyapi::run_snippet(source, nullptr)) << pyapi::take_error_text();
}

// linecache.getline(name, number) from an empty cache, which it leaves empty again.
std::string python_getline(const std::string& name, uint32_t number) {
  pyapi::Gil gil;
  pyapi::Owned locals = pyapi::Owned::steal(PyDict_New());
  // surrogateescape lets a path containing bytes that are not UTF-8 reach linecache unchanged.
  pyapi::Owned text = pyapi::Owned::steal(
      PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogateescape"));
  pyapi::Owned n = pyapi::Owned::steal(PyLong_FromUnsignedLong(number));
  PyDict_SetItemString(locals.get(), "name", text.get());
  PyDict_SetItemString(locals.get(), "n", n.get());
  // Clearing before the call keeps earlier entries from answering. Clearing after keeps this
  // lookup from leaving entries that the LineCacher under test, or a later InterpreterLines::take,
  // could pick up.
  EXPECT_TRUE(pyapi::run_snippet("import linecache\n"
                                 "linecache.clearcache()\n"
                                 "result = linecache.getline(name, n)\n"
                                 "linecache.clearcache()\n",
                                 locals.get()))
      << pyapi::take_error_text();
  return pyapi::str_lossy(PyDict_GetItemString(locals.get(), "result"));
}

}  // namespace

TEST(ReportLines, FilesReadAsTheInterpretersLineCacheReadsThem) {
  kestrovin::testing::ensure_python();
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    bool has_lines;
  } cases[] = {
      {"UTF-8, no line end at the end", "first = 1\n    second = '\xc3\xa9'\nlast = 3", true},
      {"CRLF and CR line ends", "a = 1\r\nb = 2\rc = 3\r\n\r\nd = 4\n", true},
      {"only CR", "a\rb\rc", true},
      {"a UTF-8 byte-order mark", "\xEF\xBB\xBF" "a = '\xc3\xa9'\nb = 2\n", true},
      {"a mark and a UTF-8 declaration", "\xEF\xBB\xBF# -*- coding: utf-8 -*-\na = '\xc3\xa9'\n", true},
      {"a mark and a Latin-1 declaration", "\xEF\xBB\xBF# coding: latin-1\na = 1\n", false},
      {"a mark and a declaration of utf8", "\xEF\xBB\xBF# coding: utf8\na = 1\n", false},
      {"Latin-1 declared", "# -*- coding: latin-1 -*-\na = '\xe9'\n", true},
      {"iso-latin-1-unix declared", "# coding: iso-latin-1-unix\nx = '\xe9'\n", true},
      {"UTF_8 declared", "# coding: UTF_8\nx = '\xc3\xa9'\n", true},
      {"utf-8-sig declared without a mark", "# coding: utf-8-sig\nx = '\xc3\xa9'\n", true},
      {"cp1252 on the second line after a shebang",
       "#!/usr/bin/env python\n# vim: set fileencoding=cp1252 :\na = '\x80'\n", true},
      {"EUC-JP declared", "# coding: euc_jp\na = '\xa4\xa2'\n", true},
      {"a declaration after a line of code counts for nothing", "a = 1\n# coding: latin-1\nb = '\xe9'\n", false},
      {"a declaration after a blank line", "\n# coding: latin-1\nb = '\xe9'\n", true},
      {"the first coding without a name is passed over", "# coding is: fine, coding:  latin-1\nx = '\xe9'\n", true},
      {"an unknown encoding", "# coding: no-such-codec\na = 1\n", false},
      {"ASCII declared, a byte above", "# coding=ascii\na = '\xe9'\n", false},
      {"invalid UTF-8", "a = '\xff'\n", false},
      {"an encoded surrogate", "a = '\xed\xa0\x80'\n", false},
      {"an overlong form", "a = '\xc0\xaf'\n", false},
      {"past U+10FFFF", "a = '\xf4\x90\x80\x80'\n", false},
      {"a declaration on a line that isn't UTF-8", "a = '\xe9' # coding: latin-1\n", false},
      {"an empty file", "", false},
      {"NUL and form feed", std::string("a = 1\0\n\fb = 2\n", 14), true},
  };
  // n numbers the files so each case gets a path of its own.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path / ("case-" + std::to_string(n++) + ".py");
    write_bytes(path, c.bytes);
    LineCacher cacher;
    uint32_t shown = 0;
    {
      ReportLines scope;
      for (uint32_t line = 0; line < 8; ++line) {
        const std::string expected = python_getline(path, line);
        EXPECT_EQ(cacher.get_source_line(path.string(), line), expected) << "line " << line;
        // shown counts non-empty answers, so has_lines says whether linecache found any line of
        // the file at all. Cases whose declared encoding is rejected, or whose bytes fail to
        // decode, expect none.
        if (!expected.empty()) ++shown;
      }
    }
    EXPECT_EQ(shown > 0, c.has_lines);
    // The same lines are asked again with no scope, and the answers outside a scope must match
    // linecache too.
    for (uint32_t line = 0; line < 8; ++line)
      EXPECT_EQ(cacher.get_source_line(path.string(), line), python_getline(path, line)) << "no scope, line " << line;
  }

  // Names that lead to no file's lines; a FIFO is not waited for (the interpreter would wait).
  ASSERT_EQ(::mkfifo((dir.path / "fifo.py").c_str(), 0600), 0);
  // A missing path, names in angle brackets, the empty name, a directory and a FIFO must all give
  // the empty string. Opening a FIFO for reading blocks until a writer appears, so a hang here
  // means the FIFO was opened.
  for (const std::string& name : std::vector<std::string>{"/no/such/file/anywhere.py", "<string>",
                                                          "<frozen importlib._bootstrap>", "", dir.path.string(),
                                                          (dir.path / "fifo.py").string()}) {
    ReportLines scope;
    EXPECT_EQ(LineCacher().get_source_line(name, 1), "") << name;
  }
}

TEST(ReportLines, ARelativeNameIsLookedForOnTheSearchPathTheInterpreterHad) {
  kestrovin::testing::ensure_python();
  TempDir dir;
  // The process id in the name keeps a file of that name from being found in the working directory
  // by chance.
  const std::string name = "kv_relative_" + std::to_string(::getpid()) + ".py";
  write_bytes(dir.path / name, "relative = 1\n");
  // The non-string entry 42 comes first, so the search must pass over it before it reaches the
  // temporary directory.
  run_in_main("import sys\nsys.path.insert(0, 42)\nsys.path.insert(1, '" + dir.path.string() + "')\n");
  // The search path is copied here, while the temporary directory is still on it. Those entries
  // are removed right afterwards, so only the copy can lead to the file.
  const InterpreterLines taken = InterpreterLines::take({});
  const std::string expected = python_getline(name, 1);
  run_in_main("import sys\ndel sys.path[:2]\n");
  EXPECT_EQ(expected, "relative = 1\n");
  {
    // Given the copy, the scope searches the copied path.
    ReportLines scope(taken);
    EXPECT_EQ(LineCacher().get_source_line(name, 1), expected);
  }
  // Without the interpreter's search path, only the working directory.
  ReportLines scope;
  EXPECT_EQ(LineCacher().get_source_line(name, 1), "");
}

TEST(ReportLines, TheInterpretersCacheComesFirstItsLoadersAreNotRunAndEachFileIsReadOnce) {
  kestrovin::testing::ensure_python();
  TempDir dir;
  const std::string cached = (dir.path / "cached.py").string();
  const std::string read = (dir.path / "read.py").string();
  write_bytes(cached, "on disk\n");
  write_bytes(read, "first version\n");
  // Three kinds of linecache entry: one whose lines differ from the file on disk, one with no
  // modification time for a file that does not exist, and a one-element tuple holding a lazy
  // loader that counts its calls.
  run_in_main("import linecache\n"
              "_kv_loader_calls = 0\n"
              "def _kv_loader():\n"
              "    global _kv_loader_calls\n"
              "    _kv_loader_calls += 1\n"
              "    return 'lazy = 1\\n'\n"
              "linecache.cache['" + cached + "'] = (8, 1.0, ['as the cache holds it\\n'], '" + cached + "')\n"
              "linecache.cache['/nowhere/cell.py'] = (9, None, ['cell = 1\\n', 'cell = 2\\n'], '/nowhere/cell.py')\n"
              "linecache.cache['/nowhere/lazy.py'] = (_kv_loader,)\n");
  // Copies the interpreter's entries for the four names before its cache is cleared. What the
  // scope later serves for cached.py and cell.py can therefore only come from this copy.
  const InterpreterLines taken = InterpreterLines::take({cached, "/nowhere/cell.py", "/nowhere/lazy.py", read});
  run_in_main("import linecache\nlinecache.clearcache()\n");

  LineCacher cacher;
  {
    ReportLines scope(taken);
    EXPECT_EQ(cacher.get_source_line(cached, 1), "as the cache holds it\n");
    EXPECT_EQ(cacher.get_source_line("/nowhere/cell.py", 2), "cell = 2\n");
    // The lazy entry gives the empty string, and the call count checked at the end stays 0.
    EXPECT_EQ(cacher.get_source_line("/nowhere/lazy.py", 1), "");
    EXPECT_EQ(cacher.get_source_line(read, 1), "first version\n");
    // Rewriting the file inside the scope must not change the answer, because the scope keeps its
    // first reading.
    write_bytes(read, "second version\n");
    EXPECT_EQ(cacher.get_source_line(read, 1), "first version\n") << "read once for the report";
    {
      ReportLines inner;  // the outer scope stays in charge, also after this one ends
      EXPECT_EQ(cacher.get_source_line(cached, 1), "as the cache holds it\n");
    }
    EXPECT_EQ(cacher.get_source_line(read, 1), "first version\n");
    // Another thread has no scope of its own: it reads the file as it is now.
    std::thread other([&] { EXPECT_EQ(cacher.get_source_line(read, 1), "second version\n"); });
    other.join();
  }
  // Once the scope ends, the file is read afresh, and the cleared interpreter cache no longer
  // supplies cached.py, so the disk contents show.
  EXPECT_EQ(cacher.get_source_line(read, 1), "second version\n");
  EXPECT_EQ(cacher.get_source_line(cached, 1), "on disk\n");
  pyapi::Gil gil;
  PyObject* calls = PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "_kv_loader_calls");
  EXPECT_EQ(PyLong_AsLong(calls), 0) << "a loader is code of the program";
}

TEST(ReportLines, AThreadWithADescriptorTableOfItsOwnReadsThemWithoutTheInterpreter) {
  kestrovin::testing::ensure_python();
  TempDir dir;
  const std::string path = (dir.path / "own.py").string();
  write_bytes(path, "own = 1\n");
  const InterpreterLines taken = InterpreterLines::take({path});
  std::string seen, failure;
  // The thread switches to a descriptor table of its own before reading. A panic raised inside is
  // caught and turned into text so the main thread can report it.
  std::thread own([&] {
    // Where the interpreter lock must never be taken (the debug build stops there).
    ASSERT_TRUE(kestrovin::native_thread::take_own_descriptor_table(kestrovin::native_thread::Descriptors::Own));
    try {
      ReportLines scope(taken);
      seen = LineCacher().get_source_line(path, 1);
    } catch (const kestrovin::Panic& panic) {
      failure = panic.what();
    }
  });
  own.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(seen, "own = 1\n");
}
