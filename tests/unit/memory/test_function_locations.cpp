/*
 * Tests how `HashingFunctionLocations` looks up display filenames through a notebook shell defined
 * in Python's main namespace, and how `CallstackCleanup` cuts call stacks at entry points and
 * turns bytecode offsets into lines. The `DisplayNames` fixture starts the interpreter and a
 * logger once per suite. Tests may define a fake `get_ipython`, and `TearDown` removes it and
 * `_RAISE_FOR` so no test leaks them into the next. `reader_of` captures standard error around the
 * look-up and then turns the store into a reader. `compile_function` compiles a small function in
 * the interpreter and returns its real line table with the line of each offset as reference
 * answers.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "memory/function_locations.h"
#include "pyapi/pyapi.h"
#include "python_env.h"
#include "util/log.h"

using namespace kestrovin::memory::api;
using kestrovin::memory::memorytracking::CallSiteId;
using kestrovin::memory::memorytracking::LineNumberInfo;
using kestrovin::python::Linetable;

namespace {

using Names = std::tuple<std::string, std::string, std::string>;

// An id that was never added comes back as "UNKNOWN" in all three names, as the tests with id 77
// show.
Names names(const FunctionLocationsReader& reader, uint64_t id) {
  auto [f, file, display] = reader.get_function_and_filename_and_display_filename(FunctionId::new_(id));
  return {std::string(f), std::string(file), std::string(display)};
}

// Runs in the main namespace under the GIL, so the definitions become globals there. A failing
// snippet fails the calling test with Python's error text.
void run_in_main(const char* source) {
  kestrovin::pyapi::Gil gil;
  ASSERT_TRUE(kestrovin::pyapi::run_snippet(source, nullptr)) << kestrovin::pyapi::take_error_text();
}

// Error lines of the display-name lookup, seen on standard error.
class DisplayNames : public ::testing::Test {
 protected:
  // Runs once for the suite; the logger is installed only when none is present, and the result of
  // installing it is ignored.
  static void SetUpTestSuite() {
    kestrovin::testing::ensure_python();
    if (!kestrovin::log::is_installed()) (void)kestrovin::log::install_logger();
  }
  void TearDown() override {
    // `pop` with a default, so tests that never defined either name do not fail here.
    run_in_main("for _n in ('get_ipython', '_RAISE_FOR'):\n    globals().pop(_n, None)\n");
  }

  // A notebook shell stand-in: "cell" files get a (name, number) tuple, _RAISE_FOR raises, the
  // rest None.
  static void define_fake_shell() {
    run_in_main(
        "_RAISE_FOR = None\n"
        "class _FakeCompile:\n"
        "    def format_code_name(self, name):\n"
        "        if name == _RAISE_FOR:\n"
        "            raise ValueError('cannot name ' + name)\n"
        "        if 'cell' in name:\n"
        "            return ('Cell', 3)\n"
        "        return None\n"
        "class _FakeShell:\n"
        "    compile = _FakeCompile()\n"
        "def get_ipython():\n"
        "    return _FakeShell()\n");
  }

  // Ids 1 and 3 share one cell file, so one display-name entry serves both, as the size of 1 in
  // `NotebookShellNamesItsCells` shows.
  static HashingFunctionLocations store() {
    HashingFunctionLocations s;
    s.add_function(FunctionId::new_(1), "/tmp/ipykernel_1/cell-a.py", "f");
    s.add_function(FunctionId::new_(2), "/srv/app.py", "g");
    s.add_function(FunctionId::new_(3), "/tmp/ipykernel_1/cell-a.py", "h");
    return s;
  }

  // The reader after the display names were looked up, and what was logged meanwhile.
  static std::pair<FunctionLocationsReader, std::string> reader_of(HashingFunctionLocations s) {
    ::testing::internal::CaptureStderr();
    s.look_up_display_filenames();
    auto reader = std::move(s).to_reader();
    return {std::move(reader), ::testing::internal::GetCapturedStderr()};
  }

  // The search resumes one character after each hit, so overlapping occurrences are counted too.
  static int count(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
    return n;
  }
};

}  // namespace

// With no `get_ipython` defined, nothing is logged, no display names are stored, and each display
// name falls back to the filename.
TEST_F(DisplayNames, OutsideANotebookFilesKeepTheirNames) {
  auto [reader, logged] = reader_of(store());
  EXPECT_EQ(logged, "");
  EXPECT_TRUE(reader.display_filenames.empty());
  EXPECT_EQ(names(reader, 1), (Names{"f", "/tmp/ipykernel_1/cell-a.py", "/tmp/ipykernel_1/cell-a.py"}));
  EXPECT_EQ(names(reader, 2), (Names{"g", "/srv/app.py", "/srv/app.py"}));
  EXPECT_EQ(names(reader, 77), (Names{"UNKNOWN", "UNKNOWN", "UNKNOWN"}));
}

TEST_F(DisplayNames, NotebookShellNamesItsCells) {
  define_fake_shell();
  auto [reader, logged] = reader_of(store());
  EXPECT_EQ(logged, "");
  EXPECT_EQ(reader.display_filenames.size(), 1u);
  EXPECT_EQ(names(reader, 1), (Names{"f", "/tmp/ipykernel_1/cell-a.py", "Cell 3"}));
  EXPECT_EQ(names(reader, 3), (Names{"h", "/tmp/ipykernel_1/cell-a.py", "Cell 3"}));
  EXPECT_EQ(names(reader, 2), (Names{"g", "/srv/app.py", "/srv/app.py"}));
}

// One file whose naming raises throws away the names of every file, and the error is logged once
// instead of once per file.
TEST_F(DisplayNames, AnErrorForOneFileLeavesEveryFileUnnamedAndLogsOnce) {
  define_fake_shell();
  run_in_main("_RAISE_FOR = '/srv/app.py'\n");
  auto [reader, logged] = reader_of(store());
  EXPECT_EQ(count(logged, "=kestrovin=: "), 1) << logged;
  EXPECT_NE(logged.find("cannot name /srv/app.py"), std::string::npos) << logged;
  EXPECT_TRUE(reader.display_filenames.empty());
  EXPECT_EQ(names(reader, 1), (Names{"f", "/tmp/ipykernel_1/cell-a.py", "/tmp/ipykernel_1/cell-a.py"}));
}

// A shell that is just the number 42 has no `compile` attribute; the look-up logs the resulting
// AttributeError and goes on with plain filenames.
TEST_F(DisplayNames, ABrokenShellIsLoggedNotFatal) {
  run_in_main("def get_ipython():\n    return 42\n");
  auto [reader, logged] = reader_of(store());
  EXPECT_EQ(count(logged, "=kestrovin=: "), 1) << logged;
  EXPECT_NE(logged.find("AttributeError"), std::string::npos) << logged;
  EXPECT_EQ(names(reader, 2), (Names{"g", "/srv/app.py", "/srv/app.py"}));
}

// Display names are fixed when `look_up_display_filenames` runs on the store and are carried by
// `cheap_clone`; making a reader does not consult the shell.
TEST_F(DisplayNames, AReaderShowsTheNamesLastLookedUpAndNeverAsksTheShellItself) {
  define_fake_shell();
  HashingFunctionLocations s = store();
  auto before = s.cheap_clone().to_reader();
  EXPECT_TRUE(before.display_filenames.empty()) << "made without a look-up";
  ::testing::internal::CaptureStderr();
  s.look_up_display_filenames();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The shell goes (a reader asking it now would get a NameError): copies still carry its names.
  run_in_main("globals().pop('get_ipython', None)\n");
  auto after = s.cheap_clone().to_reader();
  EXPECT_EQ(names(after, 1), (Names{"f", "/tmp/ipykernel_1/cell-a.py", "Cell 3"}));
  EXPECT_EQ(names(after, 2), (Names{"g", "/srv/app.py", "/srv/app.py"}));
}

// After `cheap_clone` the two stores diverge: additions to either, including re-adding id 2 with
// new names, never show in the other. Re-adding an id replaces its earlier entry.
TEST_F(DisplayNames, CopiesAreIndependentOfLaterAdditions) {
  HashingFunctionLocations s = store();
  HashingFunctionLocations copy = s.cheap_clone();
  s.add_function(FunctionId::new_(4), "/srv/new.py", "late");
  s.add_function(FunctionId::new_(2), "/srv/moved.py", "g2");
  copy.add_function(FunctionId::new_(5), "/srv/copy.py", "only_in_copy");
  auto [copied, logged_copy] = reader_of(std::move(copy));
  auto [original, logged_original] = reader_of(std::move(s));
  EXPECT_EQ(names(copied, 4), (Names{"UNKNOWN", "UNKNOWN", "UNKNOWN"}));
  EXPECT_EQ(names(copied, 2), (Names{"g", "/srv/app.py", "/srv/app.py"}));
  EXPECT_EQ(names(copied, 5), (Names{"only_in_copy", "/srv/copy.py", "/srv/copy.py"}));
  EXPECT_EQ(names(original, 4), (Names{"late", "/srv/new.py", "/srv/new.py"}));
  EXPECT_EQ(names(original, 2), (Names{"g2", "/srv/moved.py", "/srv/moved.py"}));
  EXPECT_EQ(names(original, 5), (Names{"UNKNOWN", "UNKNOWN", "UNKNOWN"}));
}

namespace {

// A real line table from the interpreter, with one offset per line it covers.
struct CompiledFunction {
  Linetable table;
  std::vector<std::pair<int32_t, int32_t>> offset_to_line;
};

// Results are read from `locals` with borrowed references from `PyDict_GetItemString`, which stay
// valid while `locals` is alive and the GIL is held.
CompiledFunction compile_function() {
  kestrovin::testing::ensure_python();
  kestrovin::pyapi::Gil gil;
  using kestrovin::pyapi::Owned;
  Owned locals = Owned::steal(PyDict_New());
  const char* source =
      "src = 'def f():\\n    a = 1\\n    b = 2\\n    return a + b\\n'\n"
      "ns = {}\n"
      "exec(compile(src, 'f.py', 'exec'), ns)\n"
      "code = ns['f'].__code__\n"
      "table = code.co_linetable\n"
      "first = code.co_firstlineno\n"
      "lines = [(start, line) for start, end, line in code.co_lines() if line is not None]\n";
  EXPECT_TRUE(kestrovin::pyapi::run_snippet(source, locals.get())) << kestrovin::pyapi::take_error_text();
  CompiledFunction out;
  PyObject* table = PyDict_GetItemString(locals.get(), "table");
  const auto* bytes = reinterpret_cast<const uint8_t*>(PyBytes_AsString(table));
  // The bytes are copied out, so the returned table does not depend on the Python bytes object.
  out.table.table.assign(bytes, bytes + PyBytes_Size(table));
  out.table.function_line_number = static_cast<int32_t>(PyLong_AsLong(PyDict_GetItemString(locals.get(), "first")));
  PyObject* lines = PyDict_GetItemString(locals.get(), "lines");
  for (Py_ssize_t i = 0; i < PyList_Size(lines); ++i) {
    PyObject* pair = PyList_GetItem(lines, i);
    out.offset_to_line.emplace_back(static_cast<int32_t>(PyLong_AsLong(PyTuple_GetItem(pair, 0))),
                                    static_cast<int32_t>(PyLong_AsLong(PyTuple_GetItem(pair, 1))));
  }
  return out;
}

// A frame given by bytecode offset, which cleanup must resolve through the function's line table.
CallSiteId bc(uint64_t f, int32_t offset) {
  return CallSiteId::new_(FunctionId::new_(f), LineNumberInfo::bytecode_index(offset));
}
// A frame that already carries a line number, which cleanup passes on unchanged.
CallSiteId ln(uint64_t f, uint32_t line) {
  return CallSiteId::new_(FunctionId::new_(f), LineNumberInfo::line_number(line));
}

}  // namespace

TEST(CallstackCleanup, EntryPointCutAndLineResolution) {
  const CompiledFunction f = compile_function();
  // The offset of `b = 2`, line 3.
  int32_t offset_of_line_3 = -1;
  for (auto [offset, line] : f.offset_to_line) {
    if (line == 3 && offset_of_line_3 < 0) offset_of_line_3 = offset;
  }
  ASSERT_GE(offset_of_line_3, 0);

  constexpr uint64_t ENTRY = 50, LAUNCHER = 60, WITH_TABLE = 1, NO_TABLE = 2, TRUNCATED = 3, NEGATIVE = 4;
  CallstackCleanup cleanup;
  cleanup.insert_entrypoint_function(FunctionId::new_(ENTRY));
  // A second insert for the same id replaces the first table, so the garbage table never takes
  // part.
  cleanup.insert_function_linetable(FunctionId::new_(WITH_TABLE), Linetable{{0xFF}, 99});  // replaced below
  cleanup.insert_function_linetable(FunctionId::new_(WITH_TABLE), f.table);
  // A long-form entry whose varints run past the end of the table: no line.
  cleanup.insert_function_linetable(FunctionId::new_(TRUNCATED), Linetable{{0xF0}, 10});
  // An empty table whose function line is negative, for the case where resolution would give a
  // negative line.
  cleanup.insert_function_linetable(FunctionId::new_(NEGATIVE), Linetable{{}, -5});

  struct Case {
    const char* name;
    std::vector<CallSiteId> in, out;
  } cases[] = {
      {"empty", {}, {}},
      {"no entry point keeps every frame", {ln(LAUNCHER, 4), ln(NO_TABLE, 17)}, {ln(LAUNCHER, 4), ln(NO_TABLE, 17)}},
      {"entry point outermost removes nothing", {ln(ENTRY, 1), ln(NO_TABLE, 17)}, {ln(ENTRY, 1), ln(NO_TABLE, 17)}},
      {"frames outside the entry point go", {ln(LAUNCHER, 4), ln(LAUNCHER, 9), ln(ENTRY, 1), ln(NO_TABLE, 17)},
       {ln(ENTRY, 1), ln(NO_TABLE, 17)}},
      {"only frames outside the outer of two entry points go",
       {ln(LAUNCHER, 4), ln(ENTRY, 1), ln(NO_TABLE, 5), ln(ENTRY, 2)}, {ln(ENTRY, 1), ln(NO_TABLE, 5), ln(ENTRY, 2)}},
      {"bytecode index through the line table", {bc(WITH_TABLE, offset_of_line_3)}, {ln(WITH_TABLE, 3)}},
      {"no table gives line 0", {bc(NO_TABLE, 8)}, {ln(NO_TABLE, 0)}},
      {"offset with no line gives line 0", {bc(TRUNCATED, 0)}, {ln(TRUNCATED, 0)}},
      {"negative line gives line 0", {bc(NEGATIVE, 0)}, {ln(NEGATIVE, 0)}},
      {"mixed frames after the cut", {ln(LAUNCHER, 4), bc(ENTRY, 0), bc(WITH_TABLE, offset_of_line_3), ln(NO_TABLE, 9)},
       {ln(ENTRY, 0), ln(WITH_TABLE, 3), ln(NO_TABLE, 9)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = Callstack::from_vec(c.in);
    EXPECT_EQ(cleanup.cleanup(in).calls, c.out);
    // `cleanup` returns a new call stack and leaves its argument unchanged.
    EXPECT_EQ(in.calls, c.in);  // the argument stays as it was
  }
}

// Each start offset reported by `co_lines` must resolve to the same line the interpreter gives it,
// over the whole compiled function.
TEST(CallstackCleanup, EveryOffsetOfARealFunctionResolvesToItsLine) {
  const CompiledFunction f = compile_function();
  CallstackCleanup cleanup;
  cleanup.insert_function_linetable(FunctionId::new_(1), f.table);
  ASSERT_FALSE(f.offset_to_line.empty());
  for (auto [offset, line] : f.offset_to_line) {
    SCOPED_TRACE(offset);
    auto shown = cleanup.cleanup(Callstack::from_vec({bc(1, offset)}));
    EXPECT_EQ(shown.calls.at(0).line_number, LineNumberInfo::line_number(static_cast<uint32_t>(line)));
  }
}
