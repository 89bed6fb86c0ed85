#pragma once
// The report writer's memory part: the peak-memory flame graphs and their input lines, written
// into the report sink on the memory state thread.
//
// The whole report of a job is, in this order: "report.json" (written by the job), the three
// peak-memory files below, the performance files (written by the job's sampler) and the page,
// "index.html" (report/template.h, with the values of report/page_values.h).

#include <string>
#include <string_view>
#include <vector>

#include "memory/tracker_state.h"
#include "performance/report/timeline_element.h"
#include "python/linecache.h"
#include "report/page_values.h"
#include "report/template.h"
#include "util/result.h"
#include "vornet_crypt/archiver.h"

namespace kestrovin::performance {
class PerformanceTracker;
}

namespace kestrovin::report {

inline constexpr std::string_view PEAK_MEMORY_SVG = "peak-memory.svg";
inline constexpr std::string_view PEAK_MEMORY_REVERSED_SVG = "peak-memory-reversed.svg";
inline constexpr std::string_view PEAK_MEMORY_PROF = "peak-memory.prof";
inline constexpr std::string_view INDEX_HTML = "index.html";

// The one line that stands for a job whose memory graph would be empty.
inline constexpr std::string_view NO_DATA_LINE = "No data available, perhaps the job used too little memory 1";

// What a report shows that only the interpreter knows: the notebook display names of the files
// (kept in the tracker's function locations for the readers made afterwards) and the source
// lines its line cache holds for them (returned). Takes the interpreter lock and runs code of the
// program (a notebook shell's): on the memory state thread, which works in the program's
// descriptor table, before the report is written on a thread with a table of its own, where no
// code of the program may run (a finalizer run there by the collector would find none of the
// program's descriptors).
python::linecache::InterpreterLines ask_interpreter(memory::api::TrackerState& state);

// Writes everything of a finished job's report but "report.json" into `sink`: the finish time is
// taken first (the page shows when report writing started), then the three peak-memory files,
// then the sampler's performance files (flame graphs, time axis, timelines, native-thread
// charts), then "index.html". The first error ends it; files added before it stay in the sink.
// Source lines come from `interpreter_lines` (see `ask_interpreter`) or the files themselves;
// the interpreter lock is never taken. The sampler must have been stopped and joined.
Result<void> write_report(memory::api::TrackerState& state, performance::PerformanceTracker& sampler,
                          vornet_crypt::Archiver& sink, std::string job_id, DateTime start_time,
                          const python::linecache::InterpreterLines& interpreter_lines);

// Adds "peak-memory.svg", "peak-memory-reversed.svg" and "peak-memory.prof" (the graphs' plain
// input lines joined by "\n", no newline after the last): the bytes per call stack at the
// tracker's peak. The title gives the peak in MiB with one decimal, after "at least " when the
// peak is a lower bound. Source lines come from the calling thread's report-lines scope, or from
// the files. The first error ends it; a sink's error is returned as it came.
Result<void> write_memory_profiling(memory::api::TrackerState& state, vornet_crypt::Archiver& sink);

// A memory flame graph of `lines` (post-processed form, counts in bytes, shown as MiB), the
// outermost frame at the top; `reversed` draws every stack from its innermost frame and adds
// ", Reversed" to the title.
Result<std::string> get_flamegraph(std::vector<std::string> lines, bool reversed, std::string_view title);

// How far the tracker's peak can be trusted, from its flags.
PeakCount peak_count(const memory::api::TrackerState& state);

// Gathers the page's values of this process (`page_values`), renders the page and adds it as
// "index.html". `finish_time` is the text of the moment report writing started; `peak`, how far
// the tracker's peak can be trusted (`peak_count`).
Result<void> write_index_html(vornet_crypt::Archiver& sink, std::string job_id, DateTime start_time,
                              std::string finish_time,
                              std::vector<performance::report::TimelineHTMLElement> timeline_elements,
                              PeakCount peak = PeakCount::Exact);

// `lines`, or the one `NO_DATA_LINE` when there are none.
std::vector<std::string> ensure_not_empty(std::vector<std::string> lines);

}  // namespace kestrovin::report
