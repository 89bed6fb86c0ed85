/*
 * Renders each Python thread's sampled call stacks as a flame chart with one column per sample,
 * stores each chart and each native-thread group's chart in the archive, and lists the page
 * entries grouped by process. dump_timelines drives this: one CallstackTexts formats each distinct
 * call stack once across all threads, timeline_lines turns entries into renderer lines, and
 * draw_thread_timeline renders them and splices in the styles for the status classes set by
 * status_frame_attributes. ProcessEntries keeps processes in first-seen order so each headline can
 * precede its charts.
 */
#include "performance/report/timelines.h"

#include <charconv>
#include <unordered_map>
#include <utility>

#include "performance/report/flamegraphs.h"
#include "performance/report/native_threads.h"
#include "python/linecache.h"
#include "svg/flamegraph.h"
#include "svg/xml.h"
#include "util/hash.h"

namespace kestrovin::performance::report {

namespace {

// An entry covering `period` ticks is TICK_MS * period milliseconds wide, e.g. 94 for a period of
// 2.
constexpr uint64_t TICK_MS = 47;

// An overflowing product clamps to UINT64_MAX instead of wrapping to a small value.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // With no match the text is left untouched and nothing is copied.
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + to.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// The frame attributes give each status leaf a <word>-frame class, which the style in
// EXTRA_CONTENT_FOR_TIMELINE_SVG colours.
svg::FlamegraphOptions thread_timeline_options() {
  svg::FlamegraphOptions options;
  options.title = "";
  options.count_name = "ms";
  options.font_type = "monospace";
  options.font_size = 16;
  options.frame_height = 22;
  options.inverted = true;
  options.color_diffusion = true;
  options.no_sort = true;
  // Lines come newest first; the oldest is drawn at the left edge.
  options.flame_chart = true;
  options.bgcolor = svg::Rgb{252, 252, 252};
  options.frame_attributes = status_frame_attributes();
  return options;
}

// Text of each sampled call stack, once per shared value: threads that sit in one place for a
// while repeat the same call stack entry after entry, and each text costs source-line lookups.
class CallstackTexts {
 public:
  CallstackTexts(const ReadFunctionLocations& functions, const CallstackCleaner& cleaner)
      : functions_(functions), cleaner_(cleaner) {}

  // Keyed by the call stack's address: entries that share one object reuse its text, while equal
  // stacks held in separate objects are each formatted once.
  const std::string& text(const std::shared_ptr<const Callstack>& callstack) {
    auto [it, inserted] = texts_.try_emplace(callstack.get());
    if (inserted) it->second = cleaner_.cleanup(*callstack).as_string(true, functions_, ";", linecache_);
    return it->second;
  }

 private:
  const ReadFunctionLocations& functions_;
  const CallstackCleaner& cleaner_;
  python::linecache::LineCacher linecache_;
  std::unordered_map<const Callstack*, std::string> texts_;
};

// Walks the entries from last to first, so the newest becomes the first line. A sampled entry
// yields its stack text, ';', its status's extended name, then the width such as " 94"; an
// unstarted or finished entry yields only its status label and the width.
std::vector<std::string> timeline_lines(const std::vector<CallstackWithStatus>& entries, uint64_t ms_per_entry,
                                        CallstackTexts& texts) {
  const std::string width = " " + std::to_string(ms_per_entry);
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::string line;
    switch (it->kind) {
      case CallstackWithStatus::Kind::Unstarted:
        line = STATUS_UNSTARTED;
        break;
      case CallstackWithStatus::Kind::Sampled:
        line = texts.text(it->callstack);
        line += ';';
        line += get_extended_name(it->status);
        break;
      case CallstackWithStatus::Kind::Dead:
        line = STATUS_DEAD;
        break;
    }
    line += width;
    lines.push_back(std::move(line));
  }
  return lines;
}

Result<std::string> draw_thread_timeline(const std::vector<CallstackWithStatus>& entries, uint64_t ms_per_entry,
                                         CallstackTexts& texts) {
  std::vector<std::string> lines = timeline_lines(entries, ms_per_entry, texts);
  auto svg = flamegraph::get_flamegraph_with_options(std::move(lines), true, thread_timeline_options(), std::nullopt);
  if (!svg) return std::unexpected(std::move(svg.error()).context("Failed to generate callstack timeline"));
  // The renderer closes its frame group right before the document's end; the style and script go
  // in between, after the frames they restyle.
  if (svg->find("</svg></svg>") == std::string::npos) panic("assertion failed: original.contains(\"</svg></svg>\")");
  // The replacement closes the inner document itself, adds the style and script, then closes the
  // outer one, so the additions land between the two closings.
  replace_all(*svg, "</svg></svg>", EXTRA_CONTENT_FOR_TIMELINE_SVG());
  replace_all(*svg, "font-family:\"monospace\";", "font-family:monospace;");
  return std::move(*svg);
}

// A drawn chart's height in pixels, from its root `<svg ... height="N" ...>` (its width is fluid);
// 0 when it can't be read, and the page then loads that chart with the page.
uint64_t drawn_height(std::string_view svg) {
  // Only the first "<svg " tag is read; if it has no '>', the rest of the text counts as the tag.
  const size_t root = svg.find("<svg ");
  if (root == std::string_view::npos) return 0;
  const std::string_view tag = svg.substr(root, svg.find('>', root) - root);
  constexpr std::string_view attribute = " height=\"";
  const size_t at = tag.find(attribute);
  if (at == std::string_view::npos) return 0;
  const char* const end = tag.data() + tag.size();
  uint64_t height = 0;
  auto [next, error] = std::from_chars(tag.data() + at + attribute.size(), end, height);
  // Example: height="330" gives 330; digits that run to the tag's end or are followed by anything
  // but a quote give 0.
  return error == std::errc() && next != end && *next == '"' ? height : 0;
}

// Process ids in first-appearance order, each with its entries.
class ProcessEntries {
 public:
  // index_ maps the pid value to its slot in processes_, and new processes are only appended, so a
  // process keeps its slot and its first-seen place.
  std::vector<TimelineHTMLElement>& of(ProcessUid pid) {
    auto [it, inserted] = index_.try_emplace(pid.value, processes_.size());
    if (inserted) processes_.emplace_back(pid, std::vector<TimelineHTMLElement>());
    return processes_[it->second].second;
  }
  // Consumes the object: each process yields a "Process <pid>" headline followed by its entries,
  // moved out.
  std::vector<TimelineHTMLElement> flatten() && {
    std::vector<TimelineHTMLElement> out;
    for (auto& [pid, entries] : processes_) {
      out.push_back(TimelineHTMLElement::process("Process " + std::to_string(pid.value)));
      for (auto& e : entries) out.push_back(std::move(e));
    }
    return out;
  }

 private:
  std::vector<std::pair<ProcessUid, std::vector<TimelineHTMLElement>>> processes_;
  util::HashMap<uint64_t, size_t> index_;
};

}  // namespace

// Uses a fresh text cache, so nothing is shared with other calls.
std::vector<std::string> thread_timeline_lines(const std::vector<CallstackWithStatus>& entries, uint64_t ms_per_entry,
                                               const ReadFunctionLocations& functions,
                                               const CallstackCleaner& cleaner) {
  CallstackTexts texts(functions, cleaner);
  return timeline_lines(entries, ms_per_entry, texts);
}

// Built once, on first use. The clip-path cuts each frame's right end to a point, so frames read
// as arrows to the right, and finished and unstarted frames are drawn pale.
const std::string& EXTRA_CONTENT_FOR_TIMELINE_SVG() {
  static const std::string text =
      "\n</svg>\n<style type=\"text/css\">\n.waiting-frame rect { fill: " + get_css_color(ThreadStatus::Waiting) +
      "; }\n.dead-frame rect, .unstarted-frame rect { fill-opacity: 0.3; fill: white; }\n.running-frame rect { fill: " +
      get_css_color(ThreadStatus::Running) +
      "; }\n#frames rect { clip-path: polygon(0% 0%, max(100% - 10px, 10px) 0%, 100% 50%, max(100% - 10px, 10px) "
      "100%, 0% 100%); }\n#title { font-size: 18px !important; }\n</style>"
      "\n<script type=\"text/ecmascript\"><![CDATA[\n// Hacky disabling of built-in zoom() functionality:\nfunction "
      "zoom(obj) {}\n]]></script>\n</svg>\n";
  return text;
}

// Examples: with total_ms 45000, 4500 gives "4.500s" (milliseconds padded to three digits); with
// total_ms 600000, 125000 gives "2m 5s"; above an hour, 5400000 gives "1h 30m". The form depends
// on total_ms alone, so all labels on one axis match.
std::string elapsed_ms_to_string(uint64_t ms, uint64_t total_ms) {
  if (total_ms <= 60'000) {
    std::string millis = std::to_string(ms % 1000);
    return std::to_string(ms / 1000) + "." + std::string(3 - millis.size(), '0') + millis + "s";
  }
  if (total_ms <= 3'600'000) {
    const uint64_t s = ms / 1000;
    return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  }
  const uint64_t m = ms / 60'000;
  return std::to_string(m / 60) + "h " + std::to_string(m % 60) + "m";
}

// Draws a baseline at margin + 26 and eleven ticks rising 10 pixels from it, each with its label
// above; the view box is width by height + 2 * margin, and a tick without a label gets an empty
// text element.
std::string TimeAxis::render() const {
  const uint64_t W = width, H = height, M = margin;
  std::string out;
  out.reserve(4096);
  out += "<?xml version=\"1.0\" standalone=\"no\"?>\n<svg\n  id=\"svg\"\n  width=\"100%\"\n  height=\"100%\"\n  viewBox=\"0 0 ";
  out += std::to_string(W) + " " + std::to_string(H + 2 * M);
  out += "\"\n  xmlns=\"http://www.w3.org/2000/svg";
  out +=
      "\"\n  >\n  <style><![CDATA[\n  text {\n      font-size: 14px;\n      font-family: \"monospace\";\n      fill: "
      "#000000;\n  }\n  svg {\n      background-color: #fcfcfc;\n  }\n  ]]>\n  </style>\n  <script><![CDATA[\n  // "
      "Make sure font size doesn't change even as the SVG scales.\n  var update_font_size = function() {\n      var "
      "svg_width = document.getElementById(\"svg\").getBoundingClientRect().width;\n      "
      "document.querySelectorAll('text').forEach(element => {\n          element.style.fontSize = Math.round((1200 / "
      "svg_width) * 14) + \"px\";\n      });\n  };\n  window.addEventListener('resize', function() {\n      "
      "update_font_size();\n  });\n  window.onload = update_font_size;\n  ]]></script>\n  \n  <path stroke=\"#000000\" "
      "stroke-width=\"1\" fill=\"none\"  d=\"M ";
  out += "0 " + std::to_string(M + 26) + " L " + std::to_string(W - 1) + " " + std::to_string(M + 26);
  out += "\" vector-effect=\"non-scaling-stroke\" shape-rendering=\"crispEdges\" />\n  ";
  for (uint64_t i = 0; i <= 10; ++i) {
    // The last tick sits at width - 1 so it stays inside the view box: with width 1200 the ticks
    // fall at 0, 120, ..., 1080 and 1199.
    const std::string x = std::to_string(i * W / 10 - i / 10);
    out += "\n  \n<path stroke=\"#000000\" stroke-width=\"1\" d=\"M ";
    out += x + " " + std::to_string(M + 26) + " L " + x + " " + std::to_string(M + 16);
    out += "\" vector-effect=\"non-scaling-stroke\" shape-rendering=\"crispEdges\" />\n<text x=\"";
    out += x + "\" y=\"" + std::to_string(M + 14) + "\" text-anchor=\"";
    out += i == 0 ? "start" : i == 10 ? "end" : "middle";
    out += "\">\n ";
    if (i < labels.size()) svg::append_escaped(out, labels[i]);
    out += "\n</text>\n";
  }
  out += "\n</svg>";
  return out;
}

Result<std::string> dump_timeline_axis(uint64_t total_ms) {
  TimeAxis axis;
  // Label i marks i tenths of the job: total_ms 30000 gives 0.000s, 3.000s, up to 30.000s.
  for (uint64_t i = 0; i <= 10; ++i) axis.labels.push_back(elapsed_ms_to_string(saturating_mul(total_ms, i) / 10, total_ms));
  axis.width = 1200;
  axis.height = 30;
  axis.margin = 10;
  return axis.render();
}

Result<std::vector<TimelineHTMLElement>> dump_timelines(ThreadTimeline threads, NativeTimeline native,
                                                        vornet_crypt::Archiver& archiver,
                                                        const ReadFunctionLocations& functions,
                                                        const CallstackCleaner& cleaner) {
  // Both timelines get one slice per tick, so their periods agree.
  KESTROVIN_DEBUG_ASSERT(threads.period == native.period);
  const uint64_t ms_per_entry = saturating_mul(TICK_MS, threads.period);

  ProcessEntries processes;
  CallstackTexts texts(functions, cleaner);
  uint64_t thread_number = 0;
  for (auto& [key, entries] : threads.samples) {
    // Thread charts are numbered from 1, in the order threads.samples yields them.
    if (thread_number != UINT64_MAX) ++thread_number;
    std::string path = "performance/thread-" + std::to_string(thread_number) + ".svg";
    auto svg = draw_thread_timeline(entries, ms_per_entry, texts);
    if (!svg) return std::unexpected(std::move(svg.error()));
    // The height is read before the SVG is stored and goes with the page entry.
    const uint64_t height = drawn_height(*svg);
    if (auto added = archiver.add_file(path, *svg); !added) return std::unexpected(std::move(added.error()));
    processes.of(key.pid).push_back(
        TimelineHTMLElement::thread("Thread " + std::to_string(key.thread) + " timeline", std::move(path), height));
  }

  // Native groups are numbered on their own, also from 1.
  uint64_t group_number = 0;
  for (auto& [key, entries] : native.samples) {
    auto entry = dump_native_thread_group(key, std::move(entries), functions, archiver, group_number);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // A process gets its headline only with something under it.
    if (*entry) processes.of(key.pid).push_back(std::move(**entry));
  }
  // Within each process, its thread charts come before its native-thread charts.
  return std::move(processes).flatten();
}

}  // namespace kestrovin::performance::report
