#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "report/template.h"

using namespace kestrovin;
using kestrovin::performance::report::TimelineHTMLElement;
using kestrovin::report::ReportTemplate;

namespace {

ReportTemplate sample() {
  ReportTemplate t;
  t.command_line = "python3.12 -m app --fast";
  t.finish_time = "2024-10-05T09:03:07.250000Z";
  t.job_id = "job-7";
  t.start_time = "2024-10-05T09:01:00.000000Z";
  t.python_version = "3.12.1 (main, Jan 1 2024)";
  t.os = "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)";
  t.host_name = "build-host";
  t.cpu_count = 12;
  return t;
}

std::string render(const ReportTemplate& t) {
  auto page = t.render();
  EXPECT_TRUE(page.has_value());
  return page.value_or("");
}

std::string between(const std::string& text, std::string_view open, std::string_view close) {
  const size_t start = text.find(open);
  if (start == std::string::npos) return "<missing " + std::string(open) + ">";
  const size_t from = start + open.size();
  const size_t end = text.find(close, from);
  if (end == std::string::npos) return "<unclosed " + std::string(open) + ">";
  return text.substr(from, end - from);
}

std::string without_newlines(std::string s) {
  std::erase(s, '\n');
  return s;
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(ReportPage, EscapesExactlyTheFiveCharacters) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"<&\"'>", "&lt;&amp;&quot;&#x27;&gt;"},
      {"&amp;", "&amp;amp;"},  // no "already escaped" guess
      {"plain / \\ ` = é 😀 \t", "plain / \\ ` = é 😀 \t"},
  };
  for (const auto& c : cases) EXPECT_EQ(report::escape_html(c.in), c.out) << c.in;
}

// A value that reaches the page unescaped could add markup or script to it. Every field, in the
// place the page shows it.
TEST(ReportPage, EveryValueIsEscapedWhereItIsShown) {
  const std::string evil = "<b x=\"1\">Tom & 'Jerry'</b>";
  const std::string escaped = "&lt;b x=&quot;1&quot;&gt;Tom &amp; &#x27;Jerry&#x27;&lt;/b&gt;";
  struct Case {
    const char* field;
    void (*set)(ReportTemplate&, const std::string&);
    std::string expected;
  } cases[] = {
      {"job id", [](ReportTemplate& t, const std::string& v) { t.job_id = v; },
       "<p><strong>Job ID:</strong> <code>" + escaped + "</code></p>"},
      {"command line", [](ReportTemplate& t, const std::string& v) { t.command_line = v; },
       "<p><strong>Command:</strong> <code>" + escaped + "</code></p>"},
      {"host name", [](ReportTemplate& t, const std::string& v) { t.host_name = v; },
       "<p><strong>Hostname:</strong> " + escaped + "</p>"},
      {"start time", [](ReportTemplate& t, const std::string& v) { t.start_time = v; },
       "<p><strong>Job started:</strong> " + escaped + "</p>"},
      {"finish time", [](ReportTemplate& t, const std::string& v) { t.finish_time = v; },
       "<title>Kestrovin Profiling Report (" + escaped + ")</title>"},
      {"Python version", [](ReportTemplate& t, const std::string& v) { t.python_version = v; },
       "<p><strong>Python version:</strong> " + escaped + "</p>"},
      {"OS", [](ReportTemplate& t, const std::string& v) { t.os = v; }, "<p><strong>OS:</strong> " + escaped + "</p>"},
      {"program version", [](ReportTemplate& t, const std::string& v) { t.program_version = v; },
       "<p><strong>Kestrovin version:</strong> " + escaped + "</p>"},
      {"process headline",
       [](ReportTemplate& t, const std::string& v) { t.timeline_elements = {TimelineHTMLElement::process(v)}; },
       "<h4 class=\"timeline-headline\">" + escaped + "</h4>"},
      {"thread chart path",
       [](ReportTemplate& t, const std::string& v) { t.timeline_elements = {TimelineHTMLElement::thread("T", v)}; },
       "<object type=\"image/svg+xml\" data=\"" + escaped + "\" width=\"100%\">"},
      {"deferred thread chart path",
       [](ReportTemplate& t, const std::string& v) { t.timeline_elements = {TimelineHTMLElement::thread("T", v, 90)}; },
       "<object type=\"image/svg+xml\" data-src=\"" + escaped + "\" width=\"100%\" height=\"90\">"},
      {"native-thread headline",
       [](ReportTemplate& t, const std::string& v) {
         t.timeline_elements = {TimelineHTMLElement::native_threads(v, "n.svg")};
       },
       "<h5 class=\"timeline-headline\">" + escaped + "</h5>"},
      {"native-thread chart path",
       [](ReportTemplate& t, const std::string& v) {
         t.timeline_elements = {TimelineHTMLElement::native_threads("N", v)};
       },
       "<img src=\"" + escaped + "\" width=\"100%\" style=\"max-height: 288px;\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    ReportTemplate t = sample();
    c.set(t, evil);
    const std::string page = render(t);
    EXPECT_NE(page.find(c.expected), std::string::npos);
    EXPECT_EQ(page.find(evil), std::string::npos);
    EXPECT_EQ(page.find("Tom & "), std::string::npos);
  }
}

TEST(ReportPage, TitleAndJobFinishedShowTheSameText) {
  ReportTemplate t = sample();
  t.finish_time = "error-getting-time";
  const std::string page = render(t);
  EXPECT_EQ(between(page, "<title>Kestrovin Profiling Report (", ")</title>"), "error-getting-time");
  EXPECT_EQ(between(page, "<strong>Job finished:</strong> ", "</p>"), "error-getting-time");
  EXPECT_EQ(between(page, "<strong>Job started:</strong> ", "</p>"), t.start_time);
  EXPECT_EQ(between(page, "<strong>Available CPUs:</strong> ", "&nbsp;<small>"), "12");
}

// The first graph of each pair starts open, its reversed twin closed; each block's button makes
// its own object full screen and its link opens its own file. A closed block's graph names its
// file for when the block opens, and is not loaded with the page.
TEST(ReportPage, FlamegraphBlocks) {
  const std::string page = render(sample());
  struct Case {
    const char* name;
    const char* title;
    bool open;
  } cases[] = {
      {"performance", "Combined threads flamegraph", true},
      {"performance-reversed", "Reversed threads flamegraph", false},
      {"peak-memory", "Normal memory graph", true},
      {"peak-memory-reversed", "Reversed memory graph", false},
  };
  size_t previous = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const std::string object = "<object type=\"image/svg+xml\" id=\"" + name + (c.open ? "-svg\" data=\"" : "-svg\" data-src=\"") +
                               name + ".svg\" width=\"100%\"></object>";
    const size_t at = page.find(object);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, previous) << "blocks out of order";
    previous = at;
    const size_t details = page.rfind("<details", at);
    const size_t end = page.find("</details>", at);
    ASSERT_NE(details, std::string::npos);
    const std::string block = page.substr(details, end - details);
    EXPECT_EQ(block.starts_with("<details open>"), c.open);
    EXPECT_NE(block.find(std::string("<summary><strong>") + c.title + "</strong></summary>"), std::string::npos);
    EXPECT_NE(block.find("onclick=\"fullScreen('#" + name + "-svg')\""), std::string::npos);
    EXPECT_NE(block.find("<a href=\"" + name + ".svg\" target=\"_blank\"><button>Open in new window</button></a>"),
              std::string::npos);
    EXPECT_TRUE(page.substr(end, 40).starts_with("</details>\n<br><br><br>"));
  }
  EXPECT_LT(page.find("<h2>Runtime performance: combined flamegraph</h2>"), page.find("id=\"performance-svg\""));
  EXPECT_LT(page.find("id=\"performance-reversed-svg\""), page.find("<h2>Memory profiling: combined flamegraph</h2>"));
  EXPECT_LT(page.find("<h2>Memory profiling: combined flamegraph</h2>"), page.find("id=\"peak-memory-svg\""));
  EXPECT_LT(page.find("id=\"peak-memory-reversed-svg\""), page.find("<h2>Runtime performance: per-thread timeline</h2>"));
}

// A peak that may miss some of the tree's memory is said so right above the memory graphs, whose
// titles give it, with what held the children back: the limit of open files comes with the advice
// to raise it, the channel's own most connections without it (raising the limit would not help
// there). An exact peak has no note.
TEST(ReportPage, ALowerBoundPeakIsSaidAboveTheMemoryGraphsWithItsCause) {
  using kestrovin::report::PeakCount;
  struct Case {
    const char* name;
    PeakCount peak;
    const char* why;  // the note's text after its headline; null: no note
    bool ulimit_advice;
  } cases[] = {
      {"exact", PeakCount::Exact, nullptr, false},
      {"at most connections", PeakCount::LowerBoundAtMostConnections,
       "Child processes beyond the 256 connections the profiler keeps open at once waited while others ended, "
       "so their memory at the same moment may not be counted.",
       false},
      {"at the open files limit", PeakCount::LowerBoundAtOpenFilesLimit,
       "Child processes beyond the connection limit, a quarter of the soft limit of open files, waited while "
       "others ended, so their memory at the same moment may not be counted.\n"
       "Raise the limit of open files (<code>ulimit -n</code>) to connect more at once (a quarter of it, at most "
       "256).",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportTemplate t = sample();
    t.peak = c.peak;
    const std::string page = render(t);
    const std::string note = "<div class=\"callout warning\" id=\"peak-lower-bound\">";
    EXPECT_EQ(count(page, note), c.why ? 1u : 0u);
    EXPECT_EQ(count(page, "ulimit"), c.ulimit_advice ? 1u : 0u);
    if (!c.why) continue;
    const size_t at = page.find(note);
    EXPECT_LT(page.find("<h2>Memory profiling: combined flamegraph</h2>"), at);
    EXPECT_LT(at, page.find("id=\"peak-memory-svg\""));
    EXPECT_EQ(between(page, note, "</div>"),
              std::string("\n<p><strong>The peak is a lower bound.</strong>\n") + c.why + "</p>\n");
  }
}

// Processes write their rule before the headline, charts after the graph: a thread followed by
// a process gives two rules in a row.
TEST(ReportPage, TimelineElementsInOrder) {
  struct Case {
    const char* name;
    std::vector<TimelineHTMLElement> elements;
    std::string view;  // the timelineView's content, line breaks removed
  } cases[] = {
      {"none", {}, ""},
      {"process, thread, native threads, process, thread",
       {TimelineHTMLElement::process("Process 10"), TimelineHTMLElement::thread("Thread 1 timeline", "performance/thread-1.svg"),
        TimelineHTMLElement::native_threads("numpy threads", "performance/nativethreads-1.svg"),
        TimelineHTMLElement::process("Process 11"),
        TimelineHTMLElement::thread("Thread 2 timeline", "performance/thread-2.svg", 348)},
       "<hr><h4 class=\"timeline-headline\">Process 10</h4>"
       "<h5 class=\"timeline-headline\">Thread 1 timeline</h5>"
       "<div class=\"svg-container\"><object type=\"image/svg+xml\" data=\"performance/thread-1.svg\" width=\"100%\">"
       "</object></div><hr>"
       "<h5 class=\"timeline-headline\">numpy threads</h5>"
       "<div class=\"svg-container-2\"><img src=\"performance/nativethreads-1.svg\" width=\"100%\" "
       "style=\"max-height: 288px;\"></div><hr>"
       "<hr><h4 class=\"timeline-headline\">Process 11</h4>"
       "<h5 class=\"timeline-headline\">Thread 2 timeline</h5>"
       "<div class=\"svg-container\"><object type=\"image/svg+xml\" data-src=\"performance/thread-2.svg\" "
       "width=\"100%\" height=\"348\"></object></div><hr>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportTemplate t = sample();
    t.timeline_elements = c.elements;
    const std::string page = render(t);
    const std::string open = "<div id=\"timelineView\" style=\"position: relative;\">";
    const size_t start = page.find(open);
    ASSERT_NE(start, std::string::npos);
    // The view holds no div of its own but the chart containers, so its end is the first
    // "</div>" after the last element.
    std::string rest = page.substr(start + open.size());
    const size_t end = rest.find("</div>\n</div>\n</div>\n<script>");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(without_newlines(rest.substr(0, end)), c.view);
    // The axis and the slider stay, also without any element.
    EXPECT_NE(page.find("data=\"performance/timeline_axis.svg\""), std::string::npos);
    EXPECT_LT(page.find("id=\"timelineSlider\""), start);
  }
}

// The framework's files are inlined; none of them may end its element early, and each comes
// once, in the head, style sheet first, then the DOM library, then the framework's script.
TEST(ReportPage, InlinedFrameworkKeepsTheDocumentWhole) {
  const std::string page = render(sample());
  const size_t head_end = page.find("</head>");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(count(page, "</head>"), 1u);
  EXPECT_EQ(count(page, "</script>"), 4u);  // the page's two scripts and the two inlined ones
  EXPECT_EQ(count(page, "</style>"), 2u);
  EXPECT_EQ(count(page, "<!--"), 0u);
  const size_t css = page.find("normalize.css v8");
  const size_t jquery = page.find("/*! jQuery v3.");
  const size_t foundation = page.find("version:\"6.");
  ASSERT_NE(css, std::string::npos);
  ASSERT_NE(jquery, std::string::npos);
  ASSERT_NE(foundation, std::string::npos);
  EXPECT_LT(css, jquery);
  EXPECT_LT(jquery, foundation);
  EXPECT_LT(foundation, head_end);
  EXPECT_LT(head_end, page.find("<div class=\"grid-container\">"));
  EXPECT_EQ(page.find("sourceMappingURL"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</div>\n</body>\n</html>\n"));
}
