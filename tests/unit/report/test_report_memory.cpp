/*
 * Tests the memory part of the report. Each `Job` registers a fixed set of functions, marks one of
 * them as the entry point, records allocations and frees on a few fixed callstacks, and passes its
 * `TrackerState` to `write_memory_profiling`. The output goes into an in-memory archiver or a sink
 * that refuses one file. The tests then read the two SVG graphs and the plain `.prof` lines by
 * file name, or check the error and which paths were tried. The last test writes the index page
 * and compares it with this process's own values.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "memory/tracker_state.h"
#include "memory_archiver.h"
#include "python_env.h"
#include "report/report.h"
#include "report/template.h"

using namespace kestrovin;
using memory::api::TrackerState;
using memory::memorytracking::Callstack;
using memory::memorytracking::CallSiteId;
using memory::memorytracking::FunctionId;
using memory::memorytracking::LineNumberInfo;
using memory::memorytracking::ProcessUid;

namespace {

// 2^20 bytes. Titles divide by it, so MiB + MiB / 2 gives "1.5".
constexpr uint64_t MiB = 1048576;
// Every allocation and free goes through this one process id, so `free` finds the block `allocate`
// recorded under it.
const ProcessUid PID{42};

// A tracker state with named functions: 1 main, 2 load, 3 parse, 8 the launcher, 9 the
// launcher's entry point (cut away with everything outside it).
struct Job {
  TrackerState state;
  // Starts high and steps by 0x1000 in `allocate`, so no two blocks in one Job share an address.
  uint64_t next_address = 0x10000;

  // The callstacks below use only these ids. Id 9 is the entry point, so cleanup drops the frames
  // outside it, such as id 8 at the start of MAIN_LOAD.
  Job() {
    kestrovin::testing::ensure_python();
    auto& functions = state.tracker.functions;
    functions.add_function(FunctionId{1}, "/src/app.py", "main");
    functions.add_function(FunctionId{2}, "/src/app.py", "load");
    functions.add_function(FunctionId{3}, "/src/parse.py", "parse");
    functions.add_function(FunctionId{8}, "/lib/kestrovin/__main__.py", "run");
    functions.add_function(FunctionId{9}, "/lib/kestrovin/__main__.py", "__magic_kestrovin_profile");
    state.cleanup.insert_entrypoint_function(FunctionId{9});
  }

  static Callstack stack(std::vector<std::pair<uint64_t, uint32_t>> frames) {
    std::vector<CallSiteId> calls;
    for (auto [f, line] : frames) calls.push_back(CallSiteId{FunctionId{f}, LineNumberInfo::line_number(line)});
    return Callstack::from_vec(std::move(calls));
  }

  // Allocates `bytes` on `callstack`; returns the block's address.
  uint64_t allocate(const Callstack& callstack, uint64_t bytes) {
    // The allocation is recorded against the callstack's id from the tracker, not against the
    // callstack itself.
    const uint32_t id = state.tracker.get_callstack_id(callstack);
    const uint64_t address = next_address;
    next_address += 0x1000;
    state.tracker.add_allocation(PID, address, bytes, id);
    return address;
  }
  void free(uint64_t address) { state.tracker.free_allocation(PID, address); }

  // Returns the sink by value so the test can read its files afterwards. EXPECT rather than ASSERT
  // is used because gtest's ASSERT cannot be used in a function that returns a value, and a failed
  // write still hands back what the sink got.
  kestrovin::testing::MemoryArchiver write() {
    kestrovin::testing::MemoryArchiver sink;
    auto written = report::write_memory_profiling(state, sink);
    // The error text is built only when the write failed. On success the streamed message is
    // empty.
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().display());
    return sink;
  }
};

// Frame 8 lies outside entry point 9, so the expected line for this stack starts at the entry
// point's frame: ...:2 (__magic_kestrovin_profile);...:3 (main);...:7 (load).
const Callstack MAIN_LOAD = Job::stack({{8, 1}, {9, 2}, {1, 3}, {2, 7}});
const Callstack MAIN_PARSE = Job::stack({{9, 2}, {1, 4}, {3, 11}});
const Callstack MAIN_ONLY = Job::stack({{9, 2}, {1, 5}});

// Splits on '\n' and always keeps the piece after the last one. So text ending in '\n' gives a
// trailing empty string, and empty text gives {""}. This lets the test below see a line break
// after the last line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// The y of the frame whose tooltip starts with `name` and " (", or none when it is not drawn.
std::optional<double> frame_y(const std::string& svg, const std::string& name) {
  // Looks for the tooltip, then the first " y=\"" after the next "<rect", which is taken as that
  // frame's box. The number is read right after the 4 characters of ` y="`.
  const size_t title = svg.find("<title>" + name + " (");
  if (title == std::string::npos) return std::nullopt;
  const size_t y = svg.find(" y=\"", svg.find("<rect", title));
  return std::strtod(svg.c_str() + y + 4, nullptr);
}

}  // namespace

// With no allocations there are still three files, in a fixed order. The `.prof` holds one
// placeholder line with a count of 1, so both graphs draw that frame under a 0.0 MiB title.
TEST(ReportMemory, AJobWithoutMemoryGetsThePlaceholderLine) {
  Job job;
  const auto sink = job.write();
  ASSERT_EQ(sink.files().size(), 3u);
  EXPECT_EQ(sink.files()[0].first, "peak-memory.svg");
  EXPECT_EQ(sink.files()[1].first, "peak-memory-reversed.svg");
  EXPECT_EQ(sink.files()[2].first, "peak-memory.prof");
  EXPECT_EQ(sink.file("peak-memory.prof"), "No data available, perhaps the job used too little memory 1");
  for (const char* svg : {"peak-memory.svg", "peak-memory-reversed.svg"}) {
    SCOPED_TRACE(svg);
    EXPECT_TRUE(frame_y(sink.file(svg), "No data available, perhaps the job used too little memory"));
    EXPECT_NE(sink.file(svg).find(">Peak tracked memory usage (0.0 MiB)"), std::string::npos);
  }
}

// The graphs and their lines are of the peak, not of the memory left at the end; the title
// gives the peak with one decimal.
TEST(ReportMemory, PeakCallstacksAndTitle) {
  struct Case {
    const char* name;
    // `load` and `parse` are bytes allocated on MAIN_LOAD and MAIN_PARSE. A nonzero
    // `freed_then_main` frees the parse block and then allocates that many bytes on MAIN_ONLY.
    uint64_t load, parse, freed_then_main;
    const char* mib;
    bool lower_bound = false;
  } cases[] = {
      {"a peak of 1.5 MiB", MiB, MiB / 2, 0, "1.5"},
      {"the peak, not the end", 3 * MiB, 2 * MiB, MiB, "5.0"},
      {"a tenth of a MiB", 104'858, 0, 0, "0.1"},
      {"a lower bound", MiB, MiB / 2, 0, "at least 1.5", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    // The lower-bound flag only changes the title's wording to "at least 1.5".
    job.state.tracker.peak_is_lower_bound = c.lower_bound;
    job.allocate(MAIN_LOAD, c.load);
    if (c.parse) {
      const uint64_t parse = job.allocate(MAIN_PARSE, c.parse);
      // In "the peak, not the end", 3 + 2 = 5 MiB is the peak. After the free and the 1 MiB on
      // main only 4 MiB are left, so the title shows 5.0 and the lines list load and parse but not
      // main's later block.
      if (c.freed_then_main) {
        job.free(parse);
        job.allocate(MAIN_ONLY, c.freed_then_main);
      }
    }
    const auto sink = job.write();
    const std::string title = std::string(">Peak tracked memory usage (") + c.mib + " MiB)";
    EXPECT_NE(sink.file("peak-memory.svg").find(title + "<"), std::string::npos);
    // The reversed graph has the same title with ", Reversed" added.
    EXPECT_NE(sink.file("peak-memory-reversed.svg").find(title + ", Reversed<"), std::string::npos);

    // Plain lines, frames outside the entry point cut; no line after the last.
    std::vector<std::string> expected{"/lib/kestrovin/__main__.py:2 (__magic_kestrovin_profile);/src/app.py:3 "
                                      "(main);/src/app.py:7 (load) " + std::to_string(c.load)};
    if (c.parse) {
      expected.push_back("/lib/kestrovin/__main__.py:2 (__magic_kestrovin_profile);/src/app.py:4 (main);"
                         "/src/parse.py:11 (parse) " + std::to_string(c.parse));
    }
    auto lines = split_lines(sink.file("peak-memory.prof"));
    // The lines are sorted first so their order in the file does not matter. The expected vector
    // is already sorted, because "app.py:3" sorts before "app.py:4".
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expected);
  }
}

// Outermost frame at the top in the normal graph, innermost at the top in the reversed one;
// frames under 0.2 % of the width are left out of both graphs but stay in the plain lines.
TEST(ReportMemory, GraphLayout) {
  Job job;
  job.allocate(MAIN_LOAD, 4 * MiB);
  // 4194304 / 1000 gives 4194 bytes by integer division, which is 0.1 % of the total. That is
  // under the 0.2 % cut for graphs, but the plain line still shows "(parse) 4194".
  job.allocate(MAIN_PARSE, 4 * MiB / 1000);  // 0.1 %
  const auto sink = job.write();
  const std::string normal = sink.file("peak-memory.svg");
  const std::string reversed = sink.file("peak-memory-reversed.svg");

  const auto main_y = frame_y(normal, "/src/app.py:3 (main)");
  const auto load_y = frame_y(normal, "/src/app.py:7 (load)");
  ASSERT_TRUE(main_y && load_y);
  // A smaller y is nearer the top of the SVG, so main sits above load here and below it in the
  // reversed graph.
  EXPECT_LT(*main_y, *load_y);
  const auto reversed_main_y = frame_y(reversed, "/src/app.py:3 (main)");
  const auto reversed_load_y = frame_y(reversed, "/src/app.py:7 (load)");
  ASSERT_TRUE(reversed_main_y && reversed_load_y);
  EXPECT_LT(*reversed_load_y, *reversed_main_y);

  for (const auto* svg : {&normal, &reversed}) {
    EXPECT_FALSE(frame_y(*svg, "/src/parse.py:11 (parse)")) << "a 0.1 % frame is drawn";
    EXPECT_NE(svg->find(">\u27F2 Left/right order has no semantic meaning in this graph \u27F2<"), std::string::npos);
    // 4194304 bytes are shown as "4 MiB" in the tooltip.
    EXPECT_NE(svg->find("<title>/src/app.py:7 (load) (4 MiB"), std::string::npos) << "counts shown in MiB";
  }
  EXPECT_NE(sink.file("peak-memory.prof").find("(parse) 4194"), std::string::npos);
}

namespace {

// A sink that refuses one path and records every path it was given.
class RefusingArchiver : public vornet_crypt::Archiver {
 public:
  // `attempted` records every path passed in, including the refused one, before it is checked.
  explicit RefusingArchiver(std::string refused) : refused_(std::move(refused)) {}
  Result<void> add_file(std::string_view path, std::string_view) override {
    attempted.emplace_back(path);
    if (path == refused_) return make_error("disk full while adding " + refused_);
    return {};
  }
  Result<void> finish() override { return {}; }
  std::vector<std::string> attempted;

 private:
  std::string refused_;
};

}  // namespace

TEST(ReportMemory, ARefusedFileEndsTheWritingWithTheSinksError) {
  const std::vector<std::string> order{"peak-memory.svg", "peak-memory-reversed.svg", "peak-memory.prof"};
  // The paths tried equal the fixed order up to and including the refused file. This shows writing
  // stops at the first error and returns the sink's message unchanged.
  for (size_t refused = 0; refused < order.size(); ++refused) {
    SCOPED_TRACE(order[refused]);
    Job job;
    job.allocate(MAIN_LOAD, MiB);
    RefusingArchiver sink(order[refused]);
    auto written = report::write_memory_profiling(job.state, sink);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().display(), "disk full while adding " + order[refused]);
    EXPECT_EQ(sink.attempted, std::vector<std::string>(order.begin(), order.begin() + refused + 1));
  }
}

// The page of a job: this process's facts, the job's values as given, escaped.
TEST(ReportWriter, IndexHtmlWithThisProcessValues) {
  kestrovin::testing::ensure_python();
  kestrovin::testing::MemoryArchiver sink;
  // A midnight UTC start is formatted with six fractional digits. The finish time is passed as
  // text and shown exactly as given.
  const auto start = std::chrono::system_clock::time_point(std::chrono::sys_days{std::chrono::year{2024} / 10 / 5});
  auto written = report::write_index_html(sink, "id<&>", start, "2024-10-05T10:00:00.000000Z",
                                          {performance::report::TimelineHTMLElement::process("Process 1")});
  ASSERT_TRUE(written.has_value()) << written.error().display();
  ASSERT_EQ(sink.files().size(), 1u);
  EXPECT_EQ(sink.files()[0].first, "index.html");
  const std::string page = sink.file("index.html");
  // Each fact is a bold label followed by one space and its HTML, so `html` must already be
  // escaped where the page escapes it.
  const auto shown = [&](const std::string& label, const std::string& html) {
    EXPECT_NE(page.find("<strong>" + label + "</strong> " + html), std::string::npos) << label;
  };
  using report::escape_html;
  shown("Job ID:", "<code>id&lt;&amp;&gt;</code>");
  shown("Job started:", "2024-10-05T00:00:00.000000Z");
  shown("Job finished:", "2024-10-05T10:00:00.000000Z");
  shown("Command:", "<code>" + escape_html(report::command_line()) + "</code>");
  shown("Hostname:", escape_html(report::host_name()));
  shown("Python version:", escape_html(Py_GetVersion()));
  shown("OS:", escape_html(report::os_text()));
  // The CPU count is followed directly by "&nbsp;" on the page.
  shown("Available CPUs:", std::to_string(report::logical_cpu_count()) + "&nbsp;");
  EXPECT_NE(page.find("<h4 class=\"timeline-headline\">Process 1</h4>"), std::string::npos);
}
