#include "report/template.h"

#include <new>
#include <stdexcept>

#include "report/assets.h"

namespace kestrovin::report {

void escape_html(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_html(out, text);
  return out;
}

namespace {

using performance::report::TimelineHTMLElement;

// The separators between thread timelines span the view as the timelines do: the framework's rule
// is at most 75rem wide and centred, so in a zoomed (wider) view it would start mid-page. A thread
// timeline's object is a block: one not loaded yet is no replaced element, and only as a block
// does it take the height kept for it.
constexpr std::string_view HEAD_STYLE = R"(<style type="text/css">
body {
  font-family: 'Helvetica Neue','Arial Nova',Helvetica,Arial,sans-serif !important;
  line-height: 1.4 !important;
  font-size: 18px !important;
}
summary { text-decoration: underline; }
details { cursor: pointer; }
h1, h2, h3 { margin-top: 2rem !important; }
.svg-container { resize: vertical; overflow-y: scroll; height: fit-content; }
.svg-container-2 { padding: 10px; }
.slider-handle { box-shadow: 1px 1px 2px #666666; }
.timeline-headline { position: relative; margin-bottom: 10px; padding-bottom: 0px; margin-left: 10px; }
#timelineView hr { max-width: none; }
.svg-container object { display: block; }
</style>
)";

// The request may give a promise, nothing (older prefixed forms) or be refused; the height goes
// back in every case, and a refusal is not left as an unhandled rejection.
constexpr std::string_view HEAD_SCRIPT = R"(<script>
function compatRequestFullscreen(elem) {
  if (elem.requestFullscreen) {
    return elem.requestFullscreen();
  } else if (elem.webkitRequestFullscreen) {
    return elem.webkitRequestFullscreen();
  } else if (elem.mozRequestFullScreen) {
    return elem.mozRequestFullScreen();
  } else if (elem.msRequestFullscreen) {
    return elem.msRequestFullscreen();
  }
}
function fullScreen(id) {
  var elem = document.querySelector(id);
  var currentHeight = elem.style.height;
  elem.style.height = "100%";
  var restore = function () { elem.style.height = currentHeight; };
  Promise.resolve(compatRequestFullscreen(elem)).then(restore, restore);
}
function loaded() {
  document.querySelectorAll(".svg-container").forEach(function (elem) {
    elem.style.maxHeight = elem.offsetHeight + "px";
  });
}
window.onload = loaded;
setTimeout(loaded, 1000);
</script>
)";

constexpr std::string_view HELP_AND_INFO_HEADER = R"(<h1>Kestrovin Performance + Memory Profiling</h1>
<div class="callout primary">
<strong>Need help, or does something look wrong?</strong>
<a href="https://kestrovin.dev/docs/">Read the documentation</a>,
and if that doesn't help please
<a href="mailto:support@kestrovin.dev">email me</a>
and I'll try to help. I love questions!
</div>
<h2>Job and system info</h2>
)";

constexpr std::string_view PERFORMANCE_INTRO = R"(<h2>Runtime performance: combined flamegraph</h2>
<p>To understand concurrency and order of execution, see the timeline later in the report.</p>
<details>
<summary>What information does this graph provide?</summary>
<p>This graph combines the information from the different threads in the timeline above into a single, overall graph.</p>
<p>The graphs show how much time was spent in each function. A wider frame means a higher percentage of the runtime for that callstacks.
Order from left to right does not matter; it is not tied to execution order. Only the width of frames matters.</p>
<p><strong>You usually don't want to use this graph for multithreaded or multiprocessing jobs; use the timeline instead if possible.</strong>
In particular, the results in this graph can be misleading if you're not careful.
For example, if you add extra threads that just wait in parallel, the pre-existing threads' share will get smaller, even though these new waiting threads don't actually impact performance results in any way.</p>
</details>
<br>
)";

constexpr std::string_view MEMORY_INTRO = R"(<br>
<h2>Memory profiling: combined flamegraph</h2>
<details>
<summary>What information does this graph provide?</summary>
<p>These graphs show how much memory was allocated at the moment of peak memory usage.</p>
<p>The wider (and the redder) the bar, the more memory was allocated by that function or its callers.
If the bar is 100% of width, that's all the allocated memory.</p>
<p>Order from left to right does not matter; it is not tied to execution order. Only the width of frames matters.</p>
<p>The first graph shows the normal callgraph: if <tt>main()</tt> calls <tt>g()</tt> calls <tt>f()</tt>, let's say, then <tt>main()</tt> will be at the top.
The second graph shows the reverse callgraph, from <tt>f()</tt> upwards.</p>
<p>Why is the second graph useful? If <tt>f()</tt> is called from multiple places, in the first graph it will show up multiple times, at the bottom.
In the second reversed graph all calls to <tt>f()</tt> will be merged together.</p>
</details>
<br>
<details>
<summary>Known limitations</summary>
<p>OpenBLAS allocations are currently omitted, since they tend to be misleading.</p>
</details>
<br>
)";

// Above the memory graphs, whose titles give the peak, when that peak is a lower bound: the
// opening and closing of the note, and between them why, by what held the children back. Raising
// the limit of open files helps only when that limit was the lower one.
constexpr std::string_view PEAK_LOWER_BOUND_NOTE_START = R"(<div class="callout warning" id="peak-lower-bound">
<p><strong>The peak is a lower bound.</strong>
)";
constexpr std::string_view PEAK_LOWER_BOUND_AT_MOST_CONNECTIONS =
    "Child processes beyond the 256 connections the profiler keeps open at once waited while others ended, "
    "so their memory at the same moment may not be counted.";
constexpr std::string_view PEAK_LOWER_BOUND_AT_OPEN_FILES_LIMIT =
    "Child processes beyond the connection limit, a quarter of the soft limit of open files, waited while others "
    "ended, so their memory at the same moment may not be counted.\n"
    "Raise the limit of open files (<code>ulimit -n</code>) to connect more at once (a quarter of it, at most 256).";
constexpr std::string_view PEAK_LOWER_BOUND_NOTE_END = "</p>\n</div>\n";

constexpr std::string_view TIMELINE_INTRO = R"(<h2>Runtime performance: per-thread timeline</h2>
<details>
<summary>What information does this graph provide?</summary>
<p>The timeline shows what code your program was running over time.
Specifically, in the timeline, time moves from left to right.
Each thread gets its own graph.
You can see the callstack of the calling code, and at the bottom if at that moment in time the code was running on the CPU or waiting.
Waiting might mean sleeping, or waiting on a lock or queue, or reading from a file, or reading from the network, etc..</p>
<p>The graph is sampled, approximately 500-1000 samples are taken, spread out evenly across the job's runtime.
That means that even if the sample seems to be, say, 30 seconds, the actual code may have been doing other things during those 30 seconds.
However, the longer some line of code takes, the more likely it is to be sampled, so overall the graph should be reasonable approximation of where the code spent its time.</p>
<p>Each sample is ~47ms of runtime in a single thread that is alive at that moment time.</p>
<p>Each stacktrace ends with indication of what was going on at the time: "CPU" implies the CPU was working, "Waiting" implies the thread was blocking/waiting on some operation.</p>
</details>
<br>
<details>
<summary>Tips and tricks</summary>
<ul>
<li>Drag the sliders on top to zoom in.</li>
<li>Hover over a frame to see the full text as a tooltip.</li>
<li>You can resize each thread timeline vertically by dragging the bottom-right corner.</li>
</ul>
</details>
<br>
<div style="background-color: #fcfcfc; width: 100%;">
<div style="position: sticky; top: 0px; z-index: 1; background-color: #fcfcfc;">
<div style="padding-left: 10px; padding-right: 10px;">
<object type="image/svg+xml" data="performance/timeline_axis.svg" width="100%"></object>
</div>
<div style="padding-left: 10px; padding-right: 10px;">
<div class="slider" data-slider data-initial-start="0" data-initial-end="100" id="timelineSlider">
<span class="slider-handle" data-slider-handle role="slider" tabindex="1"></span>
<span class="slider-fill" data-slider-fill></span>
<span class="slider-handle" data-slider-handle role="slider" tabindex="1"></span>
<input type="hidden" id="timelineStartPercentage">
<input type="hidden" id="timelineEndPercentage">
</div>
</div>
</div>
<div style="overflow-x: hidden;">
<div id="timelineView" style="position: relative;">
)";

// Zooming: the view becomes 100 / span per cent wide and moves left by start / span per cent;
// each headline moves right by as much, so it stays at the visible left edge. Handles on the
// same spot give no span; the view then keeps its last zoom.
//
// Each thread timeline is told which slice of it shows (fractions of its width, from where it
// and the clipping box lie), so that it puts its labels there: a frame wider than the slice
// would otherwise have its label off-screen at its left edge. A message is the one way in that
// also works from file://, where the timelines' documents are of another origin. A timeline
// that loads, or a window that resizes, after a zoom is told again.
//
// A thread timeline is a document of thousands of elements, and a run of many threads has
// dozens: each waits, its file named by data-src and its height kept, until it comes within a
// screen's height of the view, and its document is dropped again once it is two screens away.
// So the page opens as fast with sixty threads as with one and holds about ten timelines
// however far the reader scrolls. A graph in a closed block loads when the block opens.
constexpr std::string_view TIMELINE_END_AND_SCRIPT = R"(</div>
</div>
</div>
<script>
function loadObject(object) {
  if (!object.hasAttribute("data")) {
    object.setAttribute("data", object.getAttribute("data-src"));
  }
}
function deferObjects() {
  document.querySelectorAll("details").forEach(function (block) {
    block.addEventListener("toggle", function () {
      if (block.open) {
        block.querySelectorAll("object[data-src]").forEach(loadObject);
      }
    });
  });
  var timelines = document.querySelectorAll("#timelineView object[data-src]");
  if (!window.IntersectionObserver) {
    timelines.forEach(loadObject);
    return;
  }
  var near = new IntersectionObserver(function (entries) {
    entries.forEach(function (e) {
      if (e.isIntersecting) {
        loadObject(e.target);
      }
    });
  }, {rootMargin: "100% 0px"});
  var far = new IntersectionObserver(function (entries) {
    entries.forEach(function (e) {
      if (!e.isIntersecting) {
        e.target.removeAttribute("data");
      }
    });
  }, {rootMargin: "200% 0px"});
  timelines.forEach(function (object) {
    near.observe(object);
    far.observe(object);
  });
}
deferObjects();
function postVisiblePart(object) {
  var box = object.getBoundingClientRect();
  var shown = document.getElementById("timelineView").parentElement.getBoundingClientRect();
  if (!(box.width > 0) || !object.contentWindow) {
    return;
  }
  object.contentWindow.postMessage({type: "visible-part", left: (shown.left - box.left) / box.width,
                                    right: (shown.right - box.left) / box.width}, "*");
}
function postVisibleParts() {
  document.querySelectorAll("#timelineView object").forEach(postVisiblePart);
}
function hookUpTimelineSlider() {
  var view = document.getElementById("timelineView");
  $("#timelineSlider").on("moved.zf.slider", function () {
    var start = Number(document.getElementById("timelineStartPercentage").value);
    var end = Number(document.getElementById("timelineEndPercentage").value);
    var span = (end - start) / 100.0;
    if (!(span > 0)) {
      return;
    }
    var width = 100.0 / span;
    var left = -1 * start / span;
    view.style.width = width + "%";
    view.style.left = left + "%";
    document.querySelectorAll(".timeline-headline").forEach(function (elem) {
      elem.style.left = (-(left / width) * 100) + "%";
    });
    postVisibleParts();
  });
  view.addEventListener("load", function (e) {
    if (view.style.width && e.target.tagName === "OBJECT") {
      postVisiblePart(e.target);
    }
  }, true);
  window.addEventListener("resize", function () {
    if (view.style.width) {
      postVisibleParts();
    }
  });
}
$(document).ready(function () {
  $(document).foundation();
  hookUpTimelineSlider();
});
</script>
)";

struct FlamegraphBlock {
  std::string_view name;
  std::string_view title;
  bool open;
};

constexpr FlamegraphBlock PERFORMANCE_BLOCKS[] = {
    {"performance", "Combined threads flamegraph", true},
    {"performance-reversed", "Reversed threads flamegraph", false},
};
constexpr FlamegraphBlock MEMORY_BLOCKS[] = {
    {"peak-memory", "Normal memory graph", true},
    {"peak-memory-reversed", "Reversed memory graph", false},
};

class Page {
 public:
  explicit Page(std::string& out) : out_(out) {}

  Page& raw(std::string_view text) {
    out_ += text;
    return *this;
  }
  Page& value(std::string_view text) {
    escape_html(out_, text);
    return *this;
  }
  Page& fact(std::string_view label, std::string_view text, bool as_code = false) {
    raw("<p><strong>").raw(label).raw("</strong> ");
    if (as_code) raw("<code>");
    value(text);
    if (as_code) raw("</code>");
    return raw("</p>\n");
  }

  void flamegraph_block(const FlamegraphBlock& block) {
    raw(block.open ? "<details open>\n" : "<details>\n");
    raw("<summary><strong>").raw(block.title).raw("</strong></summary>\n");
    raw("<p style=\"text-align: center;\"><input type=\"button\" value=\"Full screen\" onclick=\"fullScreen('#");
    raw(block.name).raw("-svg')\"> · <a href=\"").raw(block.name);
    raw(".svg\" target=\"_blank\"><button>Open in new window</button></a></p>\n");
    raw("<div><object type=\"image/svg+xml\" id=\"").raw(block.name).raw(block.open ? "-svg\" data=\"" : "-svg\" data-src=\"");
    raw(block.name);
    raw(".svg\" width=\"100%\"></object></div>\n");
    raw("</details>\n<br><br><br>\n");
  }

  void timeline_element(const TimelineHTMLElement& element) {
    raw("\n");
    switch (element.kind) {
      case TimelineHTMLElement::Kind::Process:
        raw("<hr>\n<h4 class=\"timeline-headline\">").value(element.headline).raw("</h4>\n");
        break;
      case TimelineHTMLElement::Kind::Thread:
        raw("<h5 class=\"timeline-headline\">").value(element.headline).raw("</h5>\n");
        // With its height known, the timeline waits for the reader to come near it.
        raw("<div class=\"svg-container\"><object type=\"image/svg+xml\" ");
        raw(element.height > 0 ? "data-src=\"" : "data=\"").value(element.svg_path).raw("\" width=\"100%\"");
        if (element.height > 0) raw(" height=\"").raw(std::to_string(element.height)).raw("\"");
        raw("></object></div>\n<hr>\n");
        break;
      case TimelineHTMLElement::Kind::NativeThreads:
        raw("<h5 class=\"timeline-headline\">").value(element.headline).raw("</h5>\n");
        raw("<div class=\"svg-container-2\"><img src=\"").value(element.svg_path);
        raw("\" width=\"100%\" style=\"max-height: 288px;\"></div>\n<hr>\n");
        break;
    }
  }

 private:
  std::string& out_;
};

void render_page(const ReportTemplate& t, std::string& out) {
  Page page(out);
  page.raw("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n");
  page.raw("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
  page.raw("<title>Kestrovin Profiling Report (").value(t.finish_time).raw(")</title>\n");
  page.raw(HEAD_STYLE).raw(HEAD_SCRIPT);
  page.raw("<style>\n").raw(assets::FOUNDATION_CSS).raw("\n</style>\n");
  page.raw("<script>\n").raw(assets::JQUERY_JS).raw("\n</script>\n");
  page.raw("<script>\n").raw(assets::FOUNDATION_JS).raw("\n</script>\n");
  page.raw("</head>\n<body>\n<div class=\"grid-container\">\n");

  page.raw(HELP_AND_INFO_HEADER);
  page.fact("Kestrovin version:", t.program_version);
  page.fact("Job ID:", t.job_id, true);
  page.raw("<details>\n<summary>More details</summary>\n");
  page.fact("Job started:", t.start_time);
  page.fact("Job finished:", t.finish_time);
  page.fact("Command:", t.command_line, true);
  page.fact("Hostname:", t.host_name);
  page.fact("Python version:", t.python_version);
  page.fact("OS:", t.os);
  page.raw("<p><strong>Available CPUs:</strong> ").value(std::to_string(t.cpu_count));
  page.raw("&nbsp;<small>(logical CPUs, including where relevant the impact of hyperthreading, schedaffinity, "
           "and cgroups/containers)</small></p>\n");
  page.raw("</details>\n<br>\n");

  page.raw(PERFORMANCE_INTRO);
  for (const auto& block : PERFORMANCE_BLOCKS) page.flamegraph_block(block);
  page.raw(MEMORY_INTRO);
  if (t.peak != PeakCount::Exact) {
    page.raw(PEAK_LOWER_BOUND_NOTE_START)
        .raw(t.peak == PeakCount::LowerBoundAtOpenFilesLimit ? PEAK_LOWER_BOUND_AT_OPEN_FILES_LIMIT
                                                              : PEAK_LOWER_BOUND_AT_MOST_CONNECTIONS)
        .raw(PEAK_LOWER_BOUND_NOTE_END);
  }
  for (const auto& block : MEMORY_BLOCKS) page.flamegraph_block(block);

  page.raw(TIMELINE_INTRO);
  for (const auto& element : t.timeline_elements) page.timeline_element(element);
  page.raw(TIMELINE_END_AND_SCRIPT);
  page.raw("</div>\n</body>\n</html>\n");
}

}  // namespace

Result<std::string> ReportTemplate::render() const {
  try {
    std::string out;
    out.reserve(assets::FOUNDATION_CSS.size() + assets::JQUERY_JS.size() + assets::FOUNDATION_JS.size() + 32768);
    render_page(*this, out);
    return out;
  } catch (const std::bad_alloc&) {
    return make_error("failed to write the report page: out of memory");
  } catch (const std::length_error&) {
    return make_error("failed to write the report page: the page is too long");
  }
}

}  // namespace kestrovin::report
