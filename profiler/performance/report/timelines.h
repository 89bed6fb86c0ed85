#pragma once
// The report's timeline view: one flame chart per Python thread ("performance/thread-N.svg",
// time running left to right, every column a sampled call stack ending in its run state), the
// common time axis ("performance/timeline_axis.svg"), and the list of entries the report page
// shows: per process a headline, its thread charts, then its native-thread charts.

#include <cstdint>
#include <string>
#include <vector>

#include "callstack/frame_text.h"
#include "flamegraph/flamegraph.h"
#include "performance/items.h"
#include "performance/report/timeline_element.h"
#include "util/result.h"
#include "vornet_crypt/archiver.h"

namespace kestrovin::performance::report {

using memory::memorytracking::ReadFunctionLocations;
using flamegraph::CallstackCleaner;

// The style and script that replace the end of every thread chart, built once per process.
const std::string& EXTRA_CONTENT_FOR_TIMELINE_SVG();

// The values of the time-axis template.
struct TimeAxis {
  std::vector<std::string> labels;  // eleven
  uint64_t width = 1200;
  uint64_t height = 30;
  uint64_t margin = 10;

  std::string render() const;
};

// The label of `ms` on an axis of `total_ms`: seconds with milliseconds up to a minute, then
// minutes and seconds up to an hour, then hours and minutes.
std::string elapsed_ms_to_string(uint64_t ms, uint64_t total_ms);

// A thread chart's lines, newest entry first, each as wide as the `ms_per_entry` it stands for.
std::vector<std::string> thread_timeline_lines(const std::vector<CallstackWithStatus>& entries, uint64_t ms_per_entry,
                                               const ReadFunctionLocations& functions,
                                               const CallstackCleaner& cleaner);

// The axis SVG for a job of `total_ms`.
Result<std::string> dump_timeline_axis(uint64_t total_ms);

// Draws every thread's chart and every native-thread group's chart into the archive and returns
// the page's entries. Files added before an error stay in the archive.
Result<std::vector<TimelineHTMLElement>> dump_timelines(ThreadTimeline threads, NativeTimeline native,
                                                        vornet_crypt::Archiver& archiver,
                                                        const ReadFunctionLocations& functions,
                                                        const CallstackCleaner& cleaner);

}  // namespace kestrovin::performance::report
