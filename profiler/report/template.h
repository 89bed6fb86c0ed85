#pragma once
// The report page, `index.html`: the job and system facts, the four flame graphs, the time axis
// and the timeline charts, all referred to by paths relative to the page, with the small scripts
// for full screen and the timeline's zoom slider. The front-end framework and its DOM library are
// carried inline, so the page needs no network.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "performance/report/timeline_element.h"
#include "util/result.h"

namespace kestrovin::report {

inline constexpr std::string_view PROGRAM_VERSION = "2024.10.0";

// Shown when a time can't be written as RFC 3339 text.
inline constexpr std::string_view ERROR_GETTING_TIME = "error-getting-time";

// How far a job's peak can be trusted: exact, or a lower bound because children waited for a
// connection while others ended, held back by the channel's own most connections or by a quarter
// of the soft limit of open files, when that is lower (the tracker's `peak_is_lower_bound` and
// `peak_lower_bound_from_open_files`).
enum class PeakCount : uint8_t { Exact, LowerBoundAtMostConnections, LowerBoundAtOpenFilesLimit };

struct ReportTemplate {
  std::string command_line;
  std::string finish_time;  // RFC 3339, or "error-getting-time"
  std::string job_id;       // the id, or "unknown"
  std::string start_time;   // RFC 3339, or "error-getting-time"
  std::vector<performance::report::TimelineHTMLElement> timeline_elements;
  std::string python_version;
  std::string os;
  std::string host_name;
  std::string program_version{PROGRAM_VERSION};
  uint64_t cpu_count = 0;
  // When some of the process tree's memory may be missing from the peak, the page says so above
  // the memory graphs, with what held the children back.
  PeakCount peak = PeakCount::Exact;

  // The page. Every value is escaped (`escape_html`); writing the text is the only thing that
  // can fail.
  Result<std::string> render() const;
};

// Replaces exactly `&`, `<`, `>`, `"` and `'` by their character references; nothing else changes.
void escape_html(std::string& out, std::string_view text);
std::string escape_html(std::string_view text);

}  // namespace kestrovin::report
