#pragma once
// Shared by the performance tests: stand-ins for the function-locations reader, the call-stack
// cleaner and a failing report sink; the native fixture's held threads; and SVG inspection
// through the embedded interpreter's XML parser.

#include <Python.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "callstack/callstack.h"
#include "flamegraph/flamegraph.h"
#include "memory/memorytracking.h"
#include "memory_archiver.h"
#include "performance/report/timeline_element.h"
#include "pyapi/pyapi.h"
#include "python_env.h"
#include "util/result.h"
#include "vornet_crypt/archiver.h"

namespace kestrovin::testing {

using memory::memorytracking::CallSiteId;
using memory::memorytracking::Callstack;
using memory::memorytracking::FunctionId;
using memory::memorytracking::LineNumberInfo;

// Function id -> (function, file, display file); "UNKNOWN" three times otherwise.
class FakeFunctions final : public memory::memorytracking::ReadFunctionLocations {
 public:
  void add(uint64_t id, std::string function, std::string file, std::string display = {}) {
    if (display.empty()) display = file;
    entries_[id] = {std::move(function), std::move(file), std::move(display)};
  }
  std::tuple<std::string_view, std::string_view, std::string_view> get_function_and_filename_and_display_filename(
      FunctionId id) const override {
    auto it = entries_.find(id.as_u64());
    if (it == entries_.end()) return {"UNKNOWN", "UNKNOWN", "UNKNOWN"};
    return {std::get<0>(it->second), std::get<1>(it->second), std::get<2>(it->second)};
  }

 private:
  std::map<uint64_t, std::tuple<std::string, std::string, std::string>> entries_;
};

// Reads every bytecode offset as the line of the same number.
class OffsetAsLineCleaner final : public flamegraph::CallstackCleaner {
 public:
  Callstack cleanup(const Callstack& callstack) const override {
    Callstack out = callstack;
    for (auto& c : out.calls)
      if (!c.line_number.is_line_number())
        c.line_number = LineNumberInfo::line_number(static_cast<uint32_t>(c.line_number.bytecode_offset()));
    return out;
  }
};

inline Callstack stack_of(std::vector<std::pair<uint64_t, uint32_t>> frames) {
  std::vector<CallSiteId> calls;
  for (auto [id, line] : frames) calls.push_back(CallSiteId{FunctionId{id}, LineNumberInfo::line_number(line)});
  return Callstack::from_vec(std::move(calls));
}

// Fails from the `fail_at`-th added file on (1-based); keeps what came before.
class FailingArchiver final : public vornet_crypt::Archiver {
 public:
  explicit FailingArchiver(size_t fail_at) : fail_at_(fail_at) {}
  Result<void> add_file(std::string_view path, std::string_view contents) override {
    if (++calls_ >= fail_at_) return make_error("disk full");
    return kept.add_file(path, contents);
  }
  Result<void> finish() override { return kept.finish(); }
  MemoryArchiver kept;

 private:
  size_t fail_at_;
  size_t calls_ = 0;
};

// The native fixture library and its held threads.
struct HeldThreadsFixture {
  std::string path;
  int (*start)(int count, int spin) = nullptr;
  void (*release)() = nullptr;

  static HeldThreadsFixture load() {
    HeldThreadsFixture f;
    f.path = std::string(KESTROVIN_FIXTURE_DIR) + "/libnativethreads_fixture.so";
    void* handle = dlopen(f.path.c_str(), RTLD_NOW);
    EXPECT_NE(handle, nullptr) << dlerror();
    if (handle == nullptr) return f;
    f.start = reinterpret_cast<int (*)(int, int)>(dlsym(handle, "fixture_start_held_threads"));
    f.release = reinterpret_cast<void (*)()>(dlsym(handle, "fixture_release_held_threads"));
    return f;
  }
};

// One frame of a rendered flame graph, as the XML parser sees it.
struct SvgFrame {
  std::string title;
  std::string css_class;
  double y = 0;
};

// Runs the Python `source` with the bytes of `svg` as `doc`, the caller holding the interpreter
// lock; returns its variables. `ok` is false when it raised, its error then pending.
inline pyapi::Owned run_on_svg(const std::string& svg, const char* source, bool& ok) {
  pyapi::Owned locals = pyapi::Owned::steal(PyDict_New());
  pyapi::Owned doc = pyapi::Owned::steal(PyBytes_FromStringAndSize(svg.data(), static_cast<Py_ssize_t>(svg.size())));
  PyDict_SetItemString(locals.get(), "doc", doc.get());
  ok = pyapi::run_snippet(source, locals.get());
  return locals;
}

// Parses `svg` with Python's XML parser: none when it is well-formed, else the parser's error.
inline std::optional<std::string> xml_error(const std::string& svg) {
  ensure_python();
  pyapi::Gil gil;
  bool ok = false;
  run_on_svg(svg, "import xml.etree.ElementTree as _et\n_et.fromstring(doc)\n", ok);
  if (!ok) return pyapi::take_error_text();
  return std::nullopt;
}

// The frames of a flame graph: every <g> under the element with id "frames", in document order.
inline std::vector<SvgFrame> svg_frames(const std::string& svg) {
  ensure_python();
  pyapi::Gil gil;
  const char* source =
      "import xml.etree.ElementTree as _et\n"
      "_ns = '{http://www.w3.org/2000/svg}'\n"
      "_frames = [e for e in _et.fromstring(doc).iter(_ns + 'svg') if e.get('id') == 'frames'][0]\n"
      "out = [(g.find(_ns + 'title').text, g.get('class') or '', float(g.find(_ns + 'rect').get('y')))\n"
      "       for g in _frames.findall(_ns + 'g')]\n";
  std::vector<SvgFrame> frames;
  bool ok = false;
  pyapi::Owned locals = run_on_svg(svg, source, ok);
  if (!ok) {
    ADD_FAILURE() << pyapi::take_error_text();
    return frames;
  }
  PyObject* out = PyDict_GetItemString(locals.get(), "out");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(out); ++i) {
    PyObject* t = PyList_GET_ITEM(out, i);
    frames.push_back(SvgFrame{pyapi::str_lossy(PyTuple_GET_ITEM(t, 0)), pyapi::str_lossy(PyTuple_GET_ITEM(t, 1)),
                              PyFloat_AsDouble(PyTuple_GET_ITEM(t, 2))});
  }
  return frames;
}

// The height the root element of an SVG document gives, as the XML parser reads it; -1 when it
// has none that is a number.
inline double svg_root_height(const std::string& svg) {
  ensure_python();
  pyapi::Gil gil;
  const char* source =
      "import xml.etree.ElementTree as _et\n"
      "try:\n"
      "    out = float(_et.fromstring(doc).get('height'))\n"
      "except (TypeError, ValueError):\n"
      "    out = -1.0\n";
  bool ok = false;
  pyapi::Owned locals = run_on_svg(svg, source, ok);
  if (!ok) {
    ADD_FAILURE() << pyapi::take_error_text();
    return -1;
  }
  return PyFloat_AsDouble(PyDict_GetItemString(locals.get(), "out"));
}

// Timeline entries as the page gets them: every thread chart's height is the one its file in
// `archive` draws (what the page keeps room for before it loads the chart). Returned with those
// heights cleared, so the rest compares with entries written without them.
inline std::vector<performance::report::TimelineHTMLElement> thread_heights_checked(
    std::vector<performance::report::TimelineHTMLElement> entries, const MemoryArchiver& archive) {
  for (auto& e : entries) {
    if (e.kind != performance::report::TimelineHTMLElement::Kind::Thread) {
      EXPECT_EQ(e.height, 0u) << e.headline;
      continue;
    }
    const double drawn = svg_root_height(archive.file(e.svg_path));
    EXPECT_GT(drawn, 0) << e.svg_path;
    EXPECT_EQ(static_cast<double>(e.height), drawn) << e.svg_path;
    e.height = 0;
  }
  return entries;
}

inline size_t count_of(const std::string& haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace kestrovin::testing
