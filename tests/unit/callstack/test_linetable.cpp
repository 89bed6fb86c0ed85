#include <gtest/gtest.h>

#include <Python.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "callstack/linetable.h"
#include "pyapi/pyapi.h"
#include "python/eval_hook.h"
#include "python/linecache.h"
#include "python_env.h"

using kestrovin::python::Linetable;
using kestrovin::python::code_linetable;
namespace pyapi = kestrovin::pyapi;

namespace {

// First byte of a location-table entry: bit 7 set, kind in bits 3..6, code units - 1 in 0..2.
uint8_t entry(int kind, int code_units) { return static_cast<uint8_t>(0x80 | (kind << 3) | (code_units - 1)); }

// Signed varint bytes of `v` (low 6-bit groups first, 0x40 = more follows).
std::vector<uint8_t> svarint(int64_t v) {
  uint64_t u = v < 0 ? ((static_cast<uint64_t>(-v) << 1) | 1) : (static_cast<uint64_t>(v) << 1);
  std::vector<uint8_t> out;
  while (u >= 64) {
    out.push_back(static_cast<uint8_t>(0x40 | (u & 63)));
    u >>= 6;
  }
  out.push_back(static_cast<uint8_t>(u));
  return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Probe {
  int32_t offset;
  std::optional<int32_t> line;
};

void check(const char* name, const Linetable& t, std::initializer_list<Probe> probes) {
  for (const auto& p : probes) {
    EXPECT_EQ(t.get_line_number(p.offset), p.line) << name << " at offset " << p.offset;
  }
}

}  // namespace

TEST(LinetableWalk, HandMadeTables) {
  check("empty table gives the first line everywhere", Linetable{{}, 7},
        {{INT32_MIN, 7}, {-1, 7}, {0, 7}, {1, 7}, {1000, 7}, {INT32_MAX, 7}});

  // [0, 2) on line 10, [2, 6) on line 11, in each of the forms that carry a line delta.
  const Probe ten_eleven[] = {{INT32_MIN, 10}, {-2, 10}, {0, 10}, {1, 10}, {2, 11}, {3, 11},
                              {5, 11},         {6, 11},  {7, 11}, {100, 11}, {INT32_MAX, 11}};
  struct Form {
    const char* name;
    Linetable table;
  } forms[] = {
      {"one-line form", Linetable{{entry(10, 1), 1, 2, entry(11, 2), 3, 4}, 10}},
      {"no-column form", Linetable{cat({{entry(13, 1)}, svarint(10), {entry(13, 2)}, svarint(1)}), 0}},
      {"long form", Linetable{cat({{entry(14, 1)}, svarint(10), {0, 5, 9}, {entry(14, 2)}, svarint(1), {0, 1, 2}}), 0}},
      {"short form then one-line", Linetable{{entry(3, 1), 0x21, entry(11, 2), 0, 0}, 10}},
      {"negative delta", Linetable{cat({{entry(13, 1)}, svarint(-90), {entry(13, 2)}, svarint(1)}), 100}},
  };
  for (const auto& f : forms)
    for (const auto& p : ten_eleven)
      EXPECT_EQ(f.table.get_line_number(p.offset), p.line) << f.name << " at offset " << p.offset;

  check("kind 15 keeps the line before it",
        Linetable{cat({{entry(13, 1)}, svarint(10), {entry(15, 2)}, {entry(12, 1), 0, 0}}), 0},
        {{0, 10}, {1, 10}, {2, 10}, {5, 10}, {6, 12}, {7, 12}, {8, 12}});
  check("kind 15 first keeps the function's line", Linetable{{entry(15, 8), entry(11, 1), 0, 0}, 42},
        {{0, 42}, {15, 42}, {16, 43}, {INT32_MIN, 42}});
  check("multi-byte varint delta", Linetable{cat({{entry(13, 1)}, svarint(1000)}), 1}, {{0, 1001}, {9, 1001}});
  check("module code: delta below the first line", Linetable{cat({{entry(13, 1)}, svarint(-1)}), 1}, {{0, 0}});

  // Short and one-line forms skip their column bytes unread: a table that ends inside one
  // still gives a line.
  check("short form cut after its first byte", Linetable{{entry(0, 2)}, 5}, {{0, 5}, {3, 5}, {4, 5}});
  check("one-line form cut after its first byte", Linetable{{entry(12, 1), 7}, 5}, {{0, 7}, {2, 7}});
}

TEST(LinetableWalk, UnreadableTablesGiveNone) {
  // Entries before the broken one are still answered: the walk stops as soon as it is past
  // the offset.
  auto line10 = std::vector<uint8_t>{entry(10, 1), 0, 0};
  check("long form whose varints run past the end",
        Linetable{cat({line10, {entry(14, 2)}, svarint(1), {0, 5}}), 10}, {{0, 10}, {1, 10}, {2, std::nullopt}});
  check("long form cut inside its line delta", Linetable{cat({line10, {entry(14, 2), 0x41}}), 10},
        {{0, 10}, {2, std::nullopt}, {INT32_MAX, std::nullopt}});
  check("no-column form with no varint", Linetable{cat({line10, {entry(13, 1)}}), 10}, {{0, 10}, {2, std::nullopt}});
  check("truncated varint", Linetable{{entry(13, 1), 0x40}, 10}, {{0, std::nullopt}, {INT32_MIN, std::nullopt}});
  check("line overflows upwards", Linetable{{entry(11, 1), 0, 0}, INT32_MAX}, {{0, std::nullopt}});
  check("line overflows downwards", Linetable{cat({{entry(13, 1)}, svarint(-1)}), INT32_MIN}, {{0, std::nullopt}});
  check("varint delta taken by its low 32 bits", Linetable{cat({{entry(13, 1)}, svarint(INT64_C(1) << 32)}), 3},
        {{0, 3}});

  // Eleven 6-bit groups reach bit 66: the twelfth shift is past 64 bits.
  std::vector<uint8_t> too_long = {entry(13, 1)};
  for (int i = 0; i < 11; ++i) too_long.push_back(0x7F);
  too_long.push_back(0x00);
  check("varint longer than 64 bits", Linetable{too_long, 1}, {{0, std::nullopt}});
}

TEST(LinetableWalk, EndOffsetOverflowGivesNone) {
  // 2^27 entries of 8 code units each: the end offset reaches 2^31 on the last one.
  Linetable t{std::vector<uint8_t>(size_t{1} << 27, entry(15, 8)), 3};
  EXPECT_EQ(t.get_line_number(INT32_MAX), std::nullopt);
  EXPECT_EQ(t.get_line_number(INT32_MAX - 16), 3);
  EXPECT_EQ(t.get_line_number(0), 3);
}

TEST(LinetableWalk, Varints) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<uint64_t> value;
    size_t end_position;  // where a successful read leaves the position
  } cases[] = {
      {{0x00}, 0, 1},
      {{0x3F}, 63, 1},
      {{0x7F, 0x01, 0xFF}, 127, 2},  // 0x40 on the first byte only; the third byte is not read
      {{0x50, 0x1F}, 2000, 2},
      {{0x40}, std::nullopt, 0},
      {{}, std::nullopt, 0},
      // Ten full groups and a last one of six bits: every bit set, top bits of the last dropped.
      {{0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x3F}, UINT64_MAX, 11},
      {{0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x00}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    Linetable t{c.bytes, 0};
    size_t position = 0;
    auto v = t.read_varint(position);
    EXPECT_EQ(v, c.value) << t.debug();
    if (c.value) {
      EXPECT_EQ(position, c.end_position) << t.debug();
    }
  }

  struct Signed {
    std::vector<uint8_t> bytes;
    std::optional<int64_t> value;
  } signed_cases[] = {
      {{0x14}, 10},
      {{0x15}, -10},
      {{0x00}, 0},
      {{0x01}, 0},  // "minus zero"
      {{0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x3F}, -INT64_MAX},
      {{0x7E, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x3F}, INT64_MAX},
      {{0x41}, std::nullopt},
  };
  for (const auto& c : signed_cases) {
    Linetable t{c.bytes, 0};
    size_t position = 0;
    EXPECT_EQ(t.read_signed_varint(position), c.value) << t.debug();
  }
  // Reading continues where the previous read stopped.
  Linetable t{{0x14, 0x15, 0x50, 0x1F}, 0};
  size_t position = 0;
  EXPECT_EQ(t.read_signed_varint(position), 10);
  EXPECT_EQ(t.read_signed_varint(position), -10);
  EXPECT_EQ(t.read_varint(position), 2000u);
  EXPECT_EQ(position, 4u);
  EXPECT_EQ(t.read_varint(position), std::nullopt);
}

// The walk against the interpreter's own reading of the same tables: every instruction offset
// of every code object (recursively through co_consts) of a broad set of standard-library
// modules. Where co_lines() gives None (no location) the walk gives the line it last reached:
// the line of the nearest earlier range that has one, or co_firstlineno before any.
TEST(LinetableAgainstInterpreter, EveryOffsetOfStandardLibraryCode) {
  kestrovin::testing::ensure_python();
  pyapi::Gil gil;
  const char* snippet = R"PY(
import importlib.util
_modules = [
    "json", "json.decoder", "json.encoder", "email.message", "email.parser", "email.utils",
    "email._header_value_parser", "asyncio.base_events", "asyncio.tasks", "asyncio.streams",
    "argparse", "typing", "dataclasses", "collections", "re._parser", "re._compiler", "enum",
    "functools", "inspect", "pathlib", "textwrap", "string", "logging", "logging.handlers",
    "subprocess", "threading", "unittest.case", "http.client", "urllib.parse", "_pydecimal",
    "_pydatetime", "fractions", "statistics", "difflib", "pprint", "tokenize", "ast",
    "configparser", "csv", "shutil", "tempfile", "zipfile", "tarfile", "xml.dom.minidom",
    "xml.etree.ElementTree", "heapq", "calendar", "gettext", "optparse", "pickle", "pydoc",
    "selectors", "contextlib", "traceback", "dis", "codecs", "base64", "ipaddress",
]
_linetable_cases = []
def _walk(code):
    _linetable_cases.append((code, list(code.co_lines()), len(code.co_code)))
    for c in code.co_consts:
        if isinstance(c, type(code)):
            _walk(c)
for _name in _modules:
    _spec = importlib.util.find_spec(_name)
    _walk(_spec.loader.get_code(_name))
_linetable_module_count = len(_modules)
)PY";
  ASSERT_TRUE(pyapi::run_snippet(snippet, nullptr)) << pyapi::take_error_text();
  PyObject* main_dict = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyObject* cases = PyDict_GetItemString(main_dict, "_linetable_cases");
  ASSERT_NE(cases, nullptr);
  EXPECT_GE(PyLong_AsLong(PyDict_GetItemString(main_dict, "_linetable_module_count")), 30);

  size_t code_objects = 0, offsets = 0, offsets_without_line = 0, mismatches = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cases); ++i) {
    PyObject* item = PyList_GET_ITEM(cases, i);
    PyObject* code = PyTuple_GET_ITEM(item, 0);
    PyObject* ranges = PyTuple_GET_ITEM(item, 1);
    long code_len = PyLong_AsLong(PyTuple_GET_ITEM(item, 2));
    Linetable table = code_linetable(code);
    ++code_objects;

    int32_t last_line = table.function_line_number;
    long covered = 0;
    for (Py_ssize_t r = 0; r < PyList_GET_SIZE(ranges); ++r) {
      PyObject* range = PyList_GET_ITEM(ranges, r);
      long start = PyLong_AsLong(PyTuple_GET_ITEM(range, 0));
      long end = PyLong_AsLong(PyTuple_GET_ITEM(range, 1));
      PyObject* line_obj = PyTuple_GET_ITEM(range, 2);
      // The ranges tile the bytecode without gaps, so every instruction offset is checked.
      ASSERT_EQ(start, covered) << pyapi::to_text(code).value_or("?");
      covered = end;
      bool has_line = line_obj != Py_None;
      int32_t expected = has_line ? static_cast<int32_t>(PyLong_AsLong(line_obj)) : last_line;
      if (has_line) last_line = expected;
      for (long offset = start; offset < end; offset += 2) {
        ++offsets;
        if (!has_line) ++offsets_without_line;
        auto got = table.get_line_number(static_cast<int32_t>(offset));
        if (got != std::optional<int32_t>(expected) && ++mismatches <= 20) {
          ADD_FAILURE() << pyapi::to_text(code).value_or("?") << " offset " << offset << ": walk gives "
                        << (got ? std::to_string(*got) : "none") << ", interpreter "
                        << (has_line ? std::to_string(expected) : "None (previous line " + std::to_string(expected) + ")");
        }
      }
    }
    ASSERT_EQ(covered, code_len) << pyapi::to_text(code).value_or("?");
  }
  EXPECT_EQ(mismatches, 0u);
  // The set is large enough to reach every kind of entry the compiler writes.
  EXPECT_GT(code_objects, 5000u);
  EXPECT_GT(offsets_without_line, 0u);
  std::printf("checked %zu offsets (%zu without a line) in %zu code objects\n", offsets, offsets_without_line,
              code_objects);
  PyDict_DelItemString(main_dict, "_linetable_cases");
}

// The reader the frame hook uses: a code object's location table and first line, copied.
TEST(CodeLinetable, CopiesTableAndFirstLine) {
  kestrovin::testing::ensure_python();
  pyapi::Gil gil;
  ASSERT_TRUE(pyapi::run_snippet("def _lt_probe():\n    x = 1\n    return x\n"
                                 "_lt_code = _lt_probe.__code__\n"
                                 "_lt_bytes = list(_lt_code.co_linetable)\n",
                                 nullptr))
      << pyapi::take_error_text();
  PyObject* main_dict = PyModule_GetDict(PyImport_AddModule("__main__"));
  Linetable t = code_linetable(PyDict_GetItemString(main_dict, "_lt_code"));
  EXPECT_EQ(t.function_line_number, 1);
  PyObject* bytes = PyDict_GetItemString(main_dict, "_lt_bytes");
  std::vector<uint8_t> expected;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bytes); ++i)
    expected.push_back(static_cast<uint8_t>(PyLong_AsLong(PyList_GET_ITEM(bytes, i))));
  EXPECT_EQ(t.table, expected);
  EXPECT_FALSE(t.table.empty());
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST(SourceLines, LineZeroNeedsNoInterpreter) {
  // Nothing here starts the interpreter: taking its lock would not survive this.
  EXPECT_EQ(kestrovin::python::linecache::LineCacher().get_source_line("/does/not/matter.py", 0), "");
}
