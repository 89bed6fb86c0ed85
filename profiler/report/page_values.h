#pragma once
// The facts the report page shows about the job's process and machine. Each one is always a text
// (or a number): what can't be found out shows as "?" or "error-getting-time", never as an error.
// The readers of system files take their paths or texts as arguments, so tests can give others.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "performance/report/timeline_element.h"
#include "report/template.h"

namespace kestrovin::report {

using DateTime = std::chrono::system_clock::time_point;

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD (one for each maximal
// invalid part), so the page stays valid UTF-8 whatever the system gave.
std::string replace_invalid_utf8(std::string_view text);

// The process's arguments from the bytes of /proc/<pid>/cmdline (each argument ends with a NUL),
// the program name first, joined by single spaces.
std::string command_line_from_cmdline(std::string_view cmdline);
// The same for this process; "?" when the file can't be read.
std::string command_line(const char* cmdline_path = "/proc/self/cmdline");

// UTC, RFC 3339 with microseconds ("2024-10-05T09:03:07.250000Z"); "error-getting-time" for a
// time outside the years 0000 to 9999, which the format can't hold.
std::string rfc3339(DateTime time);
std::string rfc3339(std::chrono::sys_time<std::chrono::microseconds> time);

// PRETTY_NAME of an os-release file's text (quotes and backslash escapes removed); none when it
// is missing or empty.
std::optional<std::string> os_release_pretty_name(std::string_view os_release);
// "<long OS version> (<kernel version>)", each part "?" when unknown.
std::string os_text(const std::optional<std::string>& pretty_name, const std::optional<std::string>& kernel);
// The same for this machine: /etc/os-release (else /usr/lib/os-release) and uname's release.
std::string os_text();

// gethostname, or "?".
std::string host_name();

// The CPU limit of the cgroup v2 quotas (`cpu.max`) that apply to a process whose
// /proc/<pid>/cgroup text is `proc_cgroup`: the smallest limit from its own cgroup up to
// `cgroup_root` (the cgroup v2 mount), each quota / period rounded up, at least 1. None when no
// quota is set or the process is not in a cgroup v2 hierarchy.
std::optional<uint64_t> cgroup_cpu_limit(const std::string& cgroup_root, std::string_view proc_cgroup);
// "max 100000" gives none; "150000 100000" gives 2. Malformed texts give none.
std::optional<uint64_t> parse_cpu_max(std::string_view cpu_max);

// Logical CPUs this process may run on: the CPUs of its affinity mask, limited by a cgroup v2
// quota when one is set; at least 1.
uint64_t logical_cpu_count(const std::string& cgroup_root = "/sys/fs/cgroup",
                           const char* proc_cgroup_path = "/proc/self/cgroup");

// The page's values for a job: `finish_time` is the moment report writing started. Gathers the
// command line, CPU count, Python version, OS text and host name of this process.
ReportTemplate page_values(std::string job_id, DateTime start_time, std::string finish_time,
                           std::vector<performance::report::TimelineHTMLElement> timeline_elements);

}  // namespace kestrovin::report
