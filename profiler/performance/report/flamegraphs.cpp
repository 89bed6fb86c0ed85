/*
 * Turns flame counts into folded-stack lines, each a cleaned call stack, a status frame and a
 * count, and writes them to an archive three times: once as a plain text profile and twice as SVG
 * flamegraphs, top-down and reversed. The SVG options carry a status-to-CSS-class table, and a
 * style block that colors those classes replaces each SVG's closing tag. Post-processing of stacks
 * is requested only for the SVG lines.
 */
#include "performance/report/flamegraphs.h"

#include <array>

#include "python/linecache.h"

namespace kestrovin::performance::report {

const std::string& frame_attribute_text() {
  static const std::string text = [] {
    // Uninterruptible and Other share the waiting class, so the graph shows three colors for
    // running, waiting and the faded unstarted and dead frames; each entry becomes one
    // "label\tclass=word-frame" line, built once on the first call.
    const std::array<std::pair<std::string_view, std::string_view>, 6> classes = {{
        {STATUS_UNSTARTED, "unstarted"},
        {STATUS_RUNNING, "running"},
        {STATUS_WAITING, "waiting"},
        {STATUS_UNINTERRUPTIBLE, "waiting"},
        {STATUS_OTHER, "waiting"},
        {STATUS_DEAD, "dead"},
    }};
    std::string out;
    for (const auto& [label, word] : classes) {
      out += label;
      out += "\tclass=";
      out += word;
      out += "-frame\n";
    }
    return out;
  }();
  return text;
}

svg::FrameAttributes status_frame_attributes() {
  auto parsed = svg::parse_frame_attributes(frame_attribute_text());
  // A table that fails to parse yields default attributes, so the graph still renders, only
  // without status classes.
  return parsed ? std::move(*parsed) : svg::FrameAttributes();
}

const std::string& flamegraph_style_block() {
  // The text ends with "</svg>" because with_style cuts off the document's own closing tag and
  // appends this block in its place.
  static const std::string text = "<style type=\"text/css\">\n.waiting-frame rect { fill: " +
                                  get_css_color(ThreadStatus::Waiting) +
                                  "; }\n.dead-frame rect, .unstarted-frame rect { fill-opacity: 0.3; fill: white; }\n"
                                  ".running-frame rect { fill: " +
                                  get_css_color(ThreadStatus::Running) + "; }\n</style></svg>";
  return text;
}

std::vector<std::string> flamegraph_lines(const FlameCounts& counts, const ReadFunctionLocations& functions,
                                          const CallstackCleaner& cleaner, bool to_be_post_processed) {
  // Empty counts give a single placeholder line rather than no lines at all.
  if (counts.empty()) return {std::string(NO_RUNTIME_DATA_LINE)};
  uint64_t total = 0;
  // The sum saturates rather than wrapping: a total of UINT64_MAX-1 plus a count of 5 stays at
  // UINT64_MAX, and that total is what the filter weighs each stack against.
  for (const auto& [key, count] : counts) total = count > UINT64_MAX - total ? UINT64_MAX : total + count;

  python::linecache::LineCacher linecache;
  std::vector<std::string> lines;
  for (const auto& [key, count] : flamegraph::filter_to_useful_callstacks(counts, total)) {
    std::string line = cleaner.cleanup(*key.callstack).as_string(to_be_post_processed, functions, ";", linecache);
    line += ';';
    line += get_extended_name(key.status);
    line += ' ';
    line += std::to_string(count);
    lines.push_back(std::move(line));
  }
  return lines;
}

namespace {

constexpr std::string_view SUBTITLE = "\u27F2 See the timeline for ordering and concurrency \u27F2";

svg::FlamegraphOptions flamegraph_options(bool reversed) {
  svg::FlamegraphOptions options;
  options.title = "Runtime flamegraph";
  options.subtitle = std::string(flamegraph::SUBTITLE_MARKER);
  options.count_name = "samples";
  options.font_type = "monospace";
  options.font_size = 16;
  options.frame_height = 22;
  options.min_width = svg::MinWidth::pixels(0.2);
  options.inverted = true;
  options.color_diffusion = true;
  options.reverse_stack_order = reversed;
  options.frame_attributes = status_frame_attributes();
  return options;
}

// The style block replaces the document's closing tag.
std::string with_style(std::string svg) {
  // Trailing whitespace is ignored; an all-blank or tagless document is returned unchanged,
  // without the style.
  size_t end = svg.find_last_not_of(" \t\n\r\f\v");
  std::string_view trimmed(svg.data(), end == std::string::npos ? 0 : end + 1);
  if (!trimmed.ends_with("</svg>")) return svg;
  // Six is the length of "</svg>".
  std::string out(trimmed.substr(0, trimmed.size() - 6));
  out += flamegraph_style_block();
  return out;
}

}  // namespace

Result<void> dump_flamegraphs(const FlameCounts& counts, vornet_crypt::Archiver& archiver,
                              const ReadFunctionLocations& functions, const CallstackCleaner& cleaner) {
  {
    std::string prof;
    bool first = true;
    // Lines are joined by newlines with none after the last.
    for (const std::string& line : flamegraph_lines(counts, functions, cleaner, false)) {
      if (!first) prof += '\n';
      first = false;
      prof += line;
    }
    if (auto added = archiver.add_file("performance.prof", prof); !added) return added;
  }
  // The false pass writes performance.svg and the true pass the reversed stack order to
  // performance-reversed.svg; any render or archive failure returns at once, skipping the
  // remaining files.
  for (bool reversed : {false, true}) {
    auto svg = flamegraph::get_flamegraph_with_options(flamegraph_lines(counts, functions, cleaner, true), true,
                                                       flamegraph_options(reversed), SUBTITLE);
    if (!svg) return std::unexpected(std::move(svg.error()));
    const std::string file = with_style(std::move(*svg));
    if (auto added = archiver.add_file(reversed ? "performance-reversed.svg" : "performance.svg", file); !added)
      return added;
  }
  return {};
}

}  // namespace kestrovin::performance::report
