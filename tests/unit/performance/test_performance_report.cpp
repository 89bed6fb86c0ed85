/*
 * Tests the report writers that turn sampled performance data into archive files: flame graphs as
 * a .prof text file plus a normal and a reversed SVG, per-thread and native-thread timeline
 * charts, the time-axis SVG, and the native-thread status-count chart with its JSON. Each test
 * builds inputs with the perf_support helpers (stacks, a fake function table, an in-memory or
 * failing archiver), runs one writer, then reads the files back by path and checks their text or
 * the SVG frames parsed from them. One temporary Python file, created once for the whole binary,
 * supplies the source lines that frames carry. The failing-archiver tests pin down that the first
 * write error stops a dump and that files already written stay in the archive.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "perf_support.h"
#include "performance/report/flamegraphs.h"
#include "performance/report/native_threads.h"
#include "performance/report/timelines.h"

using namespace kestrovin;
using namespace kestrovin::performance;
using namespace kestrovin::performance::report;
using kestrovin::testing::count_of;
using kestrovin::testing::thread_heights_checked;
using kestrovin::testing::FakeFunctions;
using kestrovin::testing::MemoryArchiver;
using kestrovin::testing::OffsetAsLineCleaner;
using kestrovin::testing::stack_of;
using kestrovin::testing::svg_frames;
using kestrovin::testing::xml_error;

namespace {

// A source file for the line cache, removed at the end of the test binary.
struct SourceFile {
  std::string path;
  SourceFile() {
    char name[] = "/tmp/kestrovin-perf-sourceXXXXXX.py";
    // The 3 is the length of the ".py" suffix that mkstemps keeps after the six replaced X
    // characters. The descriptor is closed at once because the contents are then written by path
    // through an ofstream.
    int fd = mkstemps(name, 3);
    close(fd);
    path = name;
    std::ofstream(path) << "def main():\n    work()\ndef work():\n    spin(1)\n";
  }
  // Runs at program exit for the function-local static below, so the file outlives every test that
  // reads it.
  ~SourceFile() { std::remove(path.c_str()); }
};

// Created on first use and shared by all tests, so the file is written once per binary.
const SourceFile& source() {
  static SourceFile file;
  return file;
}

// Ids 1 and 2 resolve to main and work in the temporary file, shown as app.py. Id 50 is the
// shared-library entry that names native-thread groups: the timeline test expects it to give
// "libfoo.so.1 threads", while the unregistered id 77 gives "UNKNOWN threads".
FakeFunctions functions() {
  kestrovin::testing::ensure_python();  // source lines come through the interpreter's line cache
  FakeFunctions f;
  f.add(1, "main", source().path, "app.py");
  f.add(2, "work", source().path, "app.py");
  f.add(50, "non-python-thread", "/usr/lib/libfoo.so.1", "/usr/lib/libfoo.so.1");
  return f;
}

// The callstack is moved into a shared pointer to const, the form FlameKey holds.
FlameKey key(Callstack c, ThreadStatus s) { return FlameKey{std::make_shared<const Callstack>(std::move(c)), s}; }

// Empty fields are kept, so text ending in the separator yields a trailing empty string. The exact
// .prof comparison therefore also requires that file to have no trailing newline.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Each found separator closes one field, and the next search starts just past it.
  for (size_t pos; (pos = text.find(sep, start)) != std::string::npos; start = pos + 1) out.push_back(text.substr(start, pos - start));
  out.push_back(text.substr(start));
  return out;
}

// Paths come back in the order archive.files() yields them, which the tests compare against exact
// expected lists.
std::vector<std::string> paths(const MemoryArchiver& archive) {
  std::vector<std::string> out;
  for (const auto& [path, contents] : archive.files()) out.push_back(path);
  return out;
}

// The frames whose title starts with `name (`.
std::vector<kestrovin::testing::SvgFrame> frames_named(const std::string& svg, std::string_view name) {
  std::vector<kestrovin::testing::SvgFrame> out;
  for (auto& f : svg_frames(svg))
    if (f.title.starts_with(std::string(name) + " (")) out.push_back(f);
  return out;
}

}  // namespace

// ---- performance flame graphs --------------------------------------------------------------------

TEST(PerformanceFlamegraphs, NoSamplesDrawTheNoDataLine) {
  MemoryArchiver archive;
  FakeFunctions f = functions();
  // Even with no samples, all three files are written.
  ASSERT_TRUE(dump_flamegraphs(FlameCounts(), archive, f, OffsetAsLineCleaner()).has_value());
  EXPECT_EQ(paths(archive), (std::vector<std::string>{"performance.prof", "performance.svg", "performance-reversed.svg"}));
  // The placeholder line carries a count of 1, so each SVG has a single frame holding all of it (1
  // sample, 100%).
  EXPECT_EQ(archive.file("performance.prof"), "No runtime data available, perhaps the job was too short-lived 1");
  for (const char* path : {"performance.svg", "performance-reversed.svg"}) {
    const std::string svg = archive.file(path);
    EXPECT_EQ(xml_error(svg), std::nullopt) << path;
    auto frames = frames_named(svg, "No runtime data available, perhaps the job was too short-lived");
    ASSERT_EQ(frames.size(), 1u) << path;
    EXPECT_TRUE(frames[0].title.find("(1 samples, 100%)") != std::string::npos) << frames[0].title;
  }
}

// A call stack seen running and waiting gives two lines that differ in the status frame; the
// .prof lines are plain, the SVG frames carry source lines, status frames are classed and
// coloured, the reversed graph is rooted at the statuses.
TEST(PerformanceFlamegraphs, LinesEndInTheRunStateWhichColoursTheLeafFrames) {
  // Each pair is a function id and an offset, and OffsetAsLineCleaner shows the offset as the
  // line: {1, 2} prints as "app.py:2 (main)".
  const Callstack a = stack_of({{1, 2}, {2, 4}});
  FlameCounts counts;
  // The same stack under two statuses makes two keys, and so two .prof lines that differ only in
  // the final status frame.
  counts[key(a, ThreadStatus::Running)] = 3;
  counts[key(a, ThreadStatus::Waiting)] = 2;
  counts[key(stack_of({{1, 1}}), ThreadStatus::Uninterruptible)] = 1;
  MemoryArchiver archive;
  FakeFunctions f = functions();
  ASSERT_TRUE(dump_flamegraphs(counts, archive, f, OffsetAsLineCleaner()).has_value());

  // Sorting makes the check independent of the order the lines are written in.
  auto prof = split(archive.file("performance.prof"), '\n');
  std::sort(prof.begin(), prof.end());
  EXPECT_EQ(prof, (std::vector<std::string>{
                      "app.py:1 (main);⧗ Uninterruptible wait ⧗ 1",
                      "app.py:2 (main);app.py:4 (work);➤ CPU ➤ 3",
                      "app.py:2 (main);app.py:4 (work);⧗ Waiting ⧗ 2",
                  }));

  const std::string svg = archive.file("performance.svg");
  EXPECT_EQ(xml_error(svg), std::nullopt);
  // The subtitle placeholder must have been replaced by the subtitle text checked next.
  EXPECT_EQ(svg.find("__QRV-SUBTITLE-HERE__"), std::string::npos);
  EXPECT_NE(svg.find(">⟲ See the timeline for ordering and concurrency ⟲</text>"), std::string::npos);
  EXPECT_NE(svg.find(">Runtime flamegraph</text>"), std::string::npos);
  // The source line is a child frame of its function's frame.
  EXPECT_EQ(frames_named(svg, "\u00A0\u00A0\u00A0\u00A0spin(1)").size(), 1u);
  // Both kinds of wait map to the same waiting-frame class, and so to the same colour in the style
  // block.
  const struct {
    std::string_view label;
    const char* css_class;
  } statuses[] = {{"➤ CPU ➤", "running-frame"}, {"⧗ Waiting ⧗", "waiting-frame"},
                  {"⧗ Uninterruptible wait ⧗", "waiting-frame"}};
  for (const auto& s : statuses) {
    auto frames = frames_named(svg, s.label);
    ASSERT_EQ(frames.size(), 1u) << s.label;
    EXPECT_EQ(frames[0].css_class, s.css_class) << s.label;
  }
  // The style block is expected as the very end of the document, after the inner viewport has
  // closed.
  const std::string style =
      "<style type=\"text/css\">\n.waiting-frame rect { fill: #ffb264; }\n.dead-frame rect, .unstarted-frame rect { "
      "fill-opacity: 0.3; fill: white; }\n.running-frame rect { fill: #b2b2ff; }\n</style></svg>";
  EXPECT_TRUE(svg.ends_with(style));
  EXPECT_EQ(count_of(svg, "</svg>"), 2u) << "the frames' viewport and the document";

  // Reversed: every status frame sits on the outermost level, below the root.
  const std::string reversed = archive.file("performance-reversed.svg");
  EXPECT_EQ(xml_error(reversed), std::nullopt);
  EXPECT_TRUE(reversed.ends_with(style));
  auto all = svg_frames(reversed);
  ASSERT_GT(all.size(), 1u);
  // Index 0 is skipped as the root frame. The smallest y among the other frames marks the level
  // next to the root, and each status frame must sit at exactly that y.
  double outermost = std::numeric_limits<double>::max();
  for (size_t i = 1; i < all.size(); ++i) outermost = std::min(outermost, all[i].y);
  for (const auto& s : statuses) {
    auto frames = frames_named(reversed, s.label);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].y, outermost) << s.label;
  }
}

TEST(PerformanceFlamegraphs, ASinkErrorEndsTheDumpAndKeepsWhatCameBefore) {
  // With 2, the second file written fails with "disk full". Only performance.prof, written before
  // it, is expected to remain.
  kestrovin::testing::FailingArchiver archive(2);
  FakeFunctions f = functions();
  auto result = dump_flamegraphs(FlameCounts(), archive, f, OffsetAsLineCleaner());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "disk full");
  EXPECT_EQ(paths(archive.kept), std::vector<std::string>{"performance.prof"});
}

// ---- thread timelines and the time axis ----------------------------------------------------------

TEST(ThreadTimelines, LinesNewestFirstEachAsWideAsItsEntry) {
  auto stack = std::make_shared<const Callstack>(stack_of({{1, 2}, {2, 4}}));
  // Entries are given oldest first. The lines come out newest first, so the dead entry leads and
  // the unstarted one ends the list.
  const std::vector<CallstackWithStatus> entries = {
      CallstackWithStatus::unstarted(), CallstackWithStatus::sampled(stack, ThreadStatus::Running),
      CallstackWithStatus::sampled(stack, ThreadStatus::Waiting), CallstackWithStatus::dead()};
  FakeFunctions f = functions();
  // Period 2: 94 ms per entry. Source lines ride along as post-processed child frames.
  auto lines = thread_timeline_lines(entries, 94, f, OffsetAsLineCleaner());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "▪ (Finished thread) ▪ 94");
  EXPECT_TRUE(lines[1].ends_with(";⧗ Waiting ⧗ 94")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(";➤ CPU ➤ 94")) << lines[2];
  EXPECT_TRUE(lines[1].starts_with("app.py:2 (main);\u2800")) << lines[1];
  EXPECT_EQ(lines[3], "▷ (Unstarted thread) ▷ 94");
  for (const auto& line : lines) EXPECT_TRUE(line.ends_with(" 94"));
}

// Thread charts are numbered in the order of threads.samples (111→1, 222→2, 333→3). The returned
// elements, however, group threads under their process in first-seen order, with native charts
// after each process's threads.
TEST(ThreadTimelines, FilesNumberedInFirstSeenOrderAcrossProcesses) {
  auto stack = std::make_shared<const Callstack>(stack_of({{1, 2}, {2, 4}}));
  const auto run = CallstackWithStatus::sampled(stack, ThreadStatus::Running);
  const auto wait = CallstackWithStatus::sampled(stack, ThreadStatus::Waiting);
  const auto U = CallstackWithStatus::unstarted();
  const auto D = CallstackWithStatus::dead();

  ThreadTimeline threads;
  // With the period 2, one entry is 94 ms: thread 111's two unstarted entries give 188 ms, half
  // its chart, and thread 333's four give 376 ms, all of it.
  threads.period = 2;
  threads.samples = {
      {ThreadKey{ProcessUid{10}, 111}, {U, U, run, wait}},   // started late
      {ThreadKey{ProcessUid{20}, 222}, {run, wait, D, D}},   // another process, ended early
      {ThreadKey{ProcessUid{10}, 333}, {U, U, U, U}},        // seen only in the dropped last group
  };
  NativeTimeline native;
  native.period = 2;
  const StatusCounts zero{};
  // Native charts take the 1-based position of their group in native.samples. The all-zero first
  // group gets no files, so number 1 is unused and the others become nativethreads-2 and
  // nativethreads-3.
  native.samples = {
      {LibraryKey{ProcessUid{10}, FunctionId{50}}, {zero, zero, zero, zero}},  // group 1: no data
      {LibraryKey{ProcessUid{30}, FunctionId{50}}, {zero, StatusCounts{{1, 2, 0, 0}}, zero, zero}},
      {LibraryKey{ProcessUid{20}, FunctionId{77}}, {StatusCounts{{0, 0, 0, 1}}, zero, zero, zero}},
  };

  MemoryArchiver archive;
  FakeFunctions f = functions();
  auto entries = dump_timelines(threads, native, archive, f, OffsetAsLineCleaner());
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  EXPECT_EQ(paths(archive), (std::vector<std::string>{
                                "performance/thread-1.svg", "performance/thread-2.svg", "performance/thread-3.svg",
                                "performance/nativethreads-2.svg", "performance/nativethreads-2.json",
                                "performance/nativethreads-3.svg", "performance/nativethreads-3.json"}));
  using E = TimelineHTMLElement;
  EXPECT_EQ(thread_heights_checked(*entries, archive), (std::vector<E>{
                          E::process("Process 10"),
                          E::thread("Thread 111 timeline", "performance/thread-1.svg"),
                          E::thread("Thread 333 timeline", "performance/thread-3.svg"),
                          E::process("Process 20"),
                          E::thread("Thread 222 timeline", "performance/thread-2.svg"),
                          E::native_threads("UNKNOWN threads", "performance/nativethreads-3.svg"),
                          E::process("Process 30"),
                          E::native_threads("libfoo.so.1 threads", "performance/nativethreads-2.svg"),
                      }));

  for (int n = 1; n <= 3; ++n) {
    const std::string svg = archive.file("performance/thread-" + std::to_string(n) + ".svg");
    EXPECT_EQ(xml_error(svg), std::nullopt) << n;
    // The extra timeline content must appear exactly once, as the last thing before the final
    // newline. The next two checks also rule out a doubled closing tag and a monospace font rule.
    EXPECT_EQ(count_of(svg, EXTRA_CONTENT_FOR_TIMELINE_SVG()), 1u) << n;
    EXPECT_TRUE(svg.ends_with(EXTRA_CONTENT_FOR_TIMELINE_SVG() + "\n")) << n;
    EXPECT_EQ(svg.find("</svg></svg>"), std::string::npos) << n;
    EXPECT_EQ(svg.find("font-family:\"monospace\";"), std::string::npos) << n;
  }
  // Left part unstarted, right part finished, both classed so the style draws them faintly.
  auto late = svg_frames(archive.file("performance/thread-1.svg"));
  // STATUS_UNSTARTED and STATUS_DEAD are the frame names the writer uses for those states. The
  // matching frames are expected to carry the classes that the style draws faintly.
  auto unstarted = frames_named(archive.file("performance/thread-1.svg"), STATUS_UNSTARTED);
  ASSERT_EQ(unstarted.size(), 1u);
  EXPECT_EQ(unstarted[0].css_class, "unstarted-frame");
  EXPECT_NE(unstarted[0].title.find("(188 ms, 50%)"), std::string::npos) << unstarted[0].title;
  auto ended = frames_named(archive.file("performance/thread-2.svg"), STATUS_DEAD);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].css_class, "dead-frame");
  // The thread seen only in the dropped group still has a chart, all unstarted.
  auto only = frames_named(archive.file("performance/thread-3.svg"), STATUS_UNSTARTED);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_NE(only[0].title.find("(376 ms, 100%)"), std::string::npos);
}

TEST(ThreadTimelines, ASinkErrorEndsTheDumpAndKeepsWhatCameBefore) {
  ThreadTimeline threads;
  // Each thread has a single dead entry, which is enough to make each write a file.
  threads.samples = {{ThreadKey{ProcessUid{1}, 1}, {CallstackWithStatus::dead()}},
                     {ThreadKey{ProcessUid{1}, 2}, {CallstackWithStatus::dead()}}};
  kestrovin::testing::FailingArchiver archive(2);
  FakeFunctions f = functions();
  auto result = dump_timelines(threads, NativeTimeline(), archive, f, OffsetAsLineCleaner());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "disk full");
  // The second thread's chart is the failing write, so only the first thread's file is kept.
  EXPECT_EQ(paths(archive.kept), std::vector<std::string>{"performance/thread-1.svg"});
}

TEST(TimeAxis, LabelsByTheJobsLength) {
  struct Case {
    uint64_t total;
    std::vector<std::string> labels;
  };
  // Each total gets 11 labels at tenths of the job. Up to 60,000 ms they are seconds with three
  // decimals, from 60,001 ms minutes and seconds, and from 3,600,001 ms hours and minutes. For
  // 4,700 ms the step is 470 ms.
  const Case cases[] = {
      {0, std::vector<std::string>(11, "0.000s")},
      {4700,
       {"0.000s", "0.470s", "0.940s", "1.410s", "1.880s", "2.350s", "2.820s", "3.290s", "3.760s", "4.230s", "4.700s"}},
      {60'000,
       {"0.000s", "6.000s", "12.000s", "18.000s", "24.000s", "30.000s", "36.000s", "42.000s", "48.000s", "54.000s",
        "60.000s"}},
      {60'001, {"0m 0s", "0m 6s", "0m 12s", "0m 18s", "0m 24s", "0m 30s", "0m 36s", "0m 42s", "0m 48s", "0m 54s", "1m 0s"}},
      {3'600'001,
       {"0h 0m", "0h 6m", "0h 12m", "0h 18m", "0h 24m", "0h 30m", "0h 36m", "0h 42m", "0h 48m", "0h 54m", "1h 0m"}},
      {UINT64_MAX, {}},  // saturating: only the label count is checked
  };
  for (const Case& c : cases) {
    auto axis = dump_timeline_axis(c.total);
    ASSERT_TRUE(axis.has_value());
    EXPECT_EQ(xml_error(*axis), std::nullopt) << c.total;
    EXPECT_EQ(count_of(*axis, "<text "), 11u);
    for (size_t i = 0; i < c.labels.size(); ++i)
      EXPECT_NE(axis->find("\">\n " + c.labels[i] + "\n</text>"), std::string::npos) << c.total << " label " << i;
  }
  // The unit is chosen by the job's total, not by the value: 1,050 ms of a 60,000 ms job stays
  // "1.050s", while 95,000 ms of 100,000 ms becomes "1m 35s".
  EXPECT_EQ(elapsed_ms_to_string(1050, 60'000), "1.050s");
  EXPECT_EQ(elapsed_ms_to_string(95'000, 100'000), "1m 35s");
  EXPECT_EQ(elapsed_ms_to_string(5'400'000, 9'000'000), "1h 30m");
}

// View box 1,200 × 50, the axis line at y = 36 across the width, ticks up to y = 26 at every
// tenth (the last one at 1,199), labels on y = 24 anchored start, middle ..., end.
TEST(TimeAxis, Geometry) {
  auto axis = dump_timeline_axis(4700);
  ASSERT_TRUE(axis.has_value());
  EXPECT_TRUE(axis->starts_with("<?xml version=\"1.0\" standalone=\"no\"?>\n<svg\n  id=\"svg\"\n  width=\"100%\"\n  "
                                "height=\"100%\"\n  viewBox=\"0 0 1200 50\"\n  xmlns=\"http://www.w3.org/2000/svg\"\n  >"));
  EXPECT_NE(axis->find("fill=\"none\"  d=\"M 0 36 L 1199 36\""), std::string::npos);
  // Ticks fall every 120 units, except the last, which is drawn at 1,199 rather than 1,200 so it
  // stays inside the 1,200-wide view box.
  const int xs[] = {0, 120, 240, 360, 480, 600, 720, 840, 960, 1080, 1199};
  for (int i = 0; i <= 10; ++i) {
    const std::string x = std::to_string(xs[i]);
    const char* anchor = i == 0 ? "start" : i == 10 ? "end" : "middle";
    EXPECT_NE(axis->find("d=\"M " + x + " 36 L " + x + " 26\""), std::string::npos) << i;
    EXPECT_NE(axis->find("<text x=\"" + x + "\" y=\"24\" text-anchor=\"" + anchor + "\">"), std::string::npos) << i;
  }
  EXPECT_TRUE(axis->ends_with("\n</text>\n\n</svg>"));
}

// ---- native-thread charts ------------------------------------------------------------------------

TEST(NativeThreadCharts, CountsListsAndJson) {
  // Running 1.0 then 0.5, waiting 0.0 then 1.5: no lists for the other two.
  auto chart = NativeThreadStatusCountTimeline::new_({StatusCounts{{1.0f, 0.0f, 0, 0}}, StatusCounts{{0.5f, 1.5f, 0, 0}}},
                                                     "libfoo.so");
  // max_threads is the largest per-entry sum of the counts, rounded up: here the second entry's
  // 0.5 + 1.5 = 2.
  EXPECT_EQ(chart.max_threads, 2u);
  EXPECT_EQ(chart.num_samples, 2u);
  EXPECT_TRUE(chart.has_data());
  // The JSON lists the statuses in the order Running, Waiting, Uninterruptible, Other. A status
  // that is zero in every entry gets null instead of a list.
  EXPECT_EQ(chart.to_json().value(),
            "{\"max_threads\":2,\"status_counts\":{\"Running\":[1.0,0.5],\"Waiting\":[0.0,1.5],\"Uninterruptible\":null,"
            "\"Other\":null},\"num_samples\":2,\"shared_library\":\"libfoo.so\"}");

  struct Case {
    std::vector<StatusCounts> entries;
    uint32_t max_threads;
    bool has_data;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A negative or NaN sum gives a max_threads of 0 but still counts as data. A sum of 5e9
  // saturates at UINT32_MAX, and entries that are all zero give no data.
  const Case cases[] = {
      {{StatusCounts{{2.0f, 0.5f, 0, 0}}}, 3, true},  // a mean of 2.5 threads counts as 3
      {{StatusCounts{}, StatusCounts{}}, 0, false},
      {{StatusCounts{{nan, 0, 0, 0}}}, 0, true},      // a not-a-number sum keeps its list
      {{StatusCounts{{-1.0f, 0, 0, 0}}}, 0, true},
      {{StatusCounts{{5e9f, 0, 0, 0}}}, UINT32_MAX, true},
  };
  for (const Case& c : cases) {
    auto value = NativeThreadStatusCountTimeline::new_(c.entries, "x");
    EXPECT_EQ(value.max_threads, c.max_threads);
    EXPECT_EQ(value.has_data(), c.has_data);
    // num_samples is always the number of entries given, whatever their values.
    EXPECT_EQ(value.num_samples, c.entries.size());
  }
}

TEST(NativeThreadCharts, FloatText) {
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1.0"},       {0.0f, "0.0"},     {-0.0f, "-0.0"},      {0.5f, "0.5"},      {0.1f, "0.1"},
      {2.25f, "2.25"},     {1.0f / 3, "0.33333334"},                {16777216.0f, "16777216.0"},
      {1e20f, "1e20"},     {1.5e-7f, "1.5e-7"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},            {std::numeric_limits<float>::infinity(), "null"},
  };
  // The expected texts are the shortest that read back to the same float. Integral values keep
  // ".0", exponents have no plus sign or leading zeros, the sign of -0.0 is kept, and NaN and
  // infinity become null.
  for (auto [value, text] : cases) EXPECT_EQ(float_to_json(value), text) << value;
  // The library name passes through JSON escaping: the quote, backslash and newline are escaped,
  // and the invalid byte 0xff becomes U+FFFD.
  auto odd = NativeThreadStatusCountTimeline::new_({StatusCounts{{1, 0, 0, 0}}}, "a\"b\\c\n\xff.so");
  EXPECT_TRUE(odd.to_json().value().ends_with("\"shared_library\":\"a\\\"b\\\\c\\n\uFFFD.so\"}"));
}

TEST(NativeThreadCharts, ChartStretchesAndColoursByStatus) {
  auto chart = NativeThreadStatusCountTimeline::new_(
      {StatusCounts{{1, 1, 1, 1}}, StatusCounts{{2, 0.5f, 0, 1}}, StatusCounts{{0, 1, 2, 0}}}, "libfoo.so");
  auto svg = chart.to_svg();
  ASSERT_TRUE(svg.has_value()) << svg.error().display();
  EXPECT_EQ(xml_error(*svg), std::nullopt);
  // No fixed width is written. With the 1150 × 288 view box and preserveAspectRatio none, the
  // chart stretches to fill its container.
  EXPECT_EQ(svg->find(" width=\"1150\" "), std::string::npos);
  EXPECT_TRUE(svg->starts_with("<svg  preserveAspectRatio=\"none\" height=\"288\" viewBox=\"0 0 1150 288\""));
  for (const char* legend : {">CPU</text>", ">Waiting</text>", ">Uninterruptible wait</text>", ">Other</text>"})
    EXPECT_NE(svg->find(legend), std::string::npos) << legend;
  EXPECT_NE(svg->find("># threads</text>"), std::string::npos);
  // One running line in #b2b2ff; three waiting-like lines sharing #ffb264.
  EXPECT_EQ(count_of(*svg, "<path fill=\"none\" stroke=\"#b2b2ff\""), 1u);
  // The waiting-like lines are expected to share the waiting colour, the same one the flame-graph
  // style gives waiting frames.
  EXPECT_EQ(count_of(*svg, "<path fill=\"none\" stroke=\"#ffb264\""), 3u);

  // A single entry: the x range is 0..0 and still draws.
  auto single = NativeThreadStatusCountTimeline::new_({StatusCounts{{1, 0, 0, 0}}}, "x");
  auto one = single.to_svg();
  ASSERT_TRUE(one.has_value()) << one.error().display();
  EXPECT_EQ(xml_error(*one), std::nullopt);
}
