#include "report/report.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "flamegraph/flamegraph.h"
#include "performance/sampler.h"
#include "python/linecache.h"
#include "report/template.h"
#include "svg/flamegraph.h"

namespace kestrovin::report {

std::vector<std::string> ensure_not_empty(std::vector<std::string> lines) {
  if (lines.empty()) lines.emplace_back(NO_DATA_LINE);
  return lines;
}

Result<std::string> get_flamegraph(std::vector<std::string> lines, bool reversed, std::string_view title) {
  svg::FlamegraphOptions options;
  options.title = std::string(title);
  if (reversed) options.title += ", Reversed";
  options.subtitle = "\u27F2 Left/right order has no semantic meaning in this graph \u27F2";
  options.count_name = "MiB";
  options.factor = 1.0 / 1048576.0;  // counts are bytes
  options.font_type = "monospace";
  options.font_size = 16;
  options.frame_height = 22;
  options.min_width = svg::MinWidth::percent(0.2);
  options.inverted = true;
  options.reverse_stack_order = reversed;
  options.color_diffusion = true;
  options.pretty_xml = true;
  options.palette = svg::Palette::Hot;
  return flamegraph::get_flamegraph_with_options(std::move(lines), true, std::move(options), std::nullopt);
}

Result<void> write_memory_profiling(memory::api::TrackerState& state, vornet_crypt::Archiver& sink) {
  python::linecache::ReportLines source_lines;  // the two graphs show the same lines
  auto& tracker = state.tracker;
  tracker.check_if_new_peak();
  // A peak that may miss some of the tree's memory says so in the figure itself, which the
  // graph shows also when it is opened on its own.
  const std::string title =
      fmt::format("Peak tracked memory usage ({}{:.1f} MiB)", tracker.peak_is_lower_bound ? "at least " : "",
                  static_cast<double>(tracker.get_peak_allocated_bytes()) / 1048576.0);

  // The peak's call stacks are combined once; their lines are made for each file.
  const auto callstacks = tracker.combine_callstacks(true, state.cleanup)();

  for (const bool reversed : {false, true}) {
    auto svg = get_flamegraph(ensure_not_empty(callstacks.to_lines(true)), reversed, title);
    if (!svg) return make_error(svg.error().display());
    if (auto added = sink.add_file(reversed ? PEAK_MEMORY_REVERSED_SVG : PEAK_MEMORY_SVG, *svg); !added) {
      return added;
    }
  }

  const auto lines = ensure_not_empty(callstacks.to_lines(false));
  std::string prof;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) prof += '\n';
    prof += lines[i];
  }
  return sink.add_file(PEAK_MEMORY_PROF, prof);
}

PeakCount peak_count(const memory::api::TrackerState& state) {
  if (!state.tracker.peak_is_lower_bound) return PeakCount::Exact;
  return state.tracker.peak_lower_bound_from_open_files ? PeakCount::LowerBoundAtOpenFilesLimit
                                                         : PeakCount::LowerBoundAtMostConnections;
}

python::linecache::InterpreterLines ask_interpreter(memory::api::TrackerState& state) {
  state.tracker.functions.look_up_display_filenames();
  return python::linecache::InterpreterLines::take(state.tracker.functions.filenames());
}

Result<void> write_report(memory::api::TrackerState& state, performance::PerformanceTracker& sampler,
                          vornet_crypt::Archiver& sink, std::string job_id, DateTime start_time,
                          const python::linecache::InterpreterLines& interpreter_lines) {
  std::string finish_time = rfc3339(std::chrono::system_clock::now());
  // Every graph and timeline shows the same source lines: each file is read once.
  python::linecache::ReportLines source_lines(interpreter_lines);
  if (auto memory = write_memory_profiling(state, sink); !memory) return memory;
  // A snapshot: the locations store is persistent, so the clone costs nothing and the reader
  // owns what it shows.
  const auto functions = state.tracker.functions.cheap_clone().to_reader();
  auto timeline_elements = sampler.dump_profile(sink, functions, state.cleanup);
  if (!timeline_elements) return std::unexpected(std::move(timeline_elements.error()));
  return write_index_html(sink, std::move(job_id), start_time, std::move(finish_time), std::move(*timeline_elements),
                          peak_count(state));
}

Result<void> write_index_html(vornet_crypt::Archiver& sink, std::string job_id, DateTime start_time,
                              std::string finish_time,
                              std::vector<performance::report::TimelineHTMLElement> timeline_elements,
                              PeakCount peak) {
  ReportTemplate page =
      page_values(std::move(job_id), start_time, std::move(finish_time), std::move(timeline_elements));
  page.peak = peak;
  auto rendered = page.render();
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  return sink.add_file(INDEX_HTML, *rendered);
}

}  // namespace kestrovin::report
