/*
 * Gathers the report page's facts about the process and machine from /proc, /sys, os-release,
 * uname, gethostname and the interpreter, turning each failure into a placeholder text or a
 * fallback number instead of an error. Small parsers work on texts already read, so the file
 * readers only fetch bytes and hand them on. page_values calls each gatherer once to fill the
 * template. The CPU count starts from the affinity mask, falls back to the online count, then is
 * capped by any cgroup v2 quota found from the process's cgroup up to the mount.
 */
#include "report/page_values.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <utility>

#include "python/version.h"
#include "util/utf8.h"

namespace kestrovin::report {

namespace {

constexpr std::string_view UNKNOWN = "?";

// The whole file, or none when it can't be opened or read. Files of /proc and /sys report no
// size, so this reads until the end.
std::optional<std::string> read_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read of 0 bytes is end of file; short reads just go round the loop again.
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried; any other error discards what was read.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n";
  const size_t first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // At least one non-space exists here, so find_last_not_of finds it: " 42\n" gives first 1, last
  // 2, length 2, so "42".
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end check rejects trailing text such as "12ab"; a sign, a leading space or "max" also
  // fail, giving none.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string replace_invalid_utf8(std::string_view text) { return utf8::replace_invalid(text); }

std::string command_line_from_cmdline(std::string_view cmdline) {
  // Each argument ends with a NUL; a process that rewrote its arguments may leave the last
  // one unterminated.
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  std::string joined;
  joined.reserve(cmdline.size());
  // Each remaining NUL separator becomes a space: "python\0-m\0x\0" becomes "python -m x".
  for (const char c : cmdline) joined += c == '\0' ? ' ' : c;
  return replace_invalid_utf8(joined);
}

std::string command_line(const char* cmdline_path) {
  auto data = read_file(cmdline_path);
  if (!data) return std::string(UNKNOWN);
  return command_line_from_cmdline(*data);
}

std::string rfc3339(std::chrono::sys_time<std::chrono::microseconds> time) {
  using namespace std::chrono;
  // Floor, not truncation, so a time before 1970 lands on its own day and the time of day stays
  // non-negative.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  if (!date.ok() || date.year() < year{0} || date.year() > year{9999}) return std::string(ERROR_GETTING_TIME);
  const hh_mm_ss<microseconds> clock{time - day};
  // The format fills 27 characters, so 40 bytes leave room for the terminator.
  char text[40];
  const int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ", static_cast<int>(date.year()),
                              static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                              static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                              static_cast<int>(clock.seconds().count()),
                              static_cast<int>(clock.subseconds().count()));
  // A negative result is an encoding error and one at or above the buffer size means truncation;
  // both give the error text.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return std::string(ERROR_GETTING_TIME);
  return std::string(text, static_cast<size_t>(n));
}

std::string rfc3339(DateTime time) {
  // Finer clock ticks are dropped, so 07.2500009 seconds prints as 07.250000.
  return rfc3339(std::chrono::floor<std::chrono::microseconds>(time));
}

std::optional<std::string> os_release_pretty_name(std::string_view os_release) {
  std::optional<std::string> found;
  while (!os_release.empty()) {
    const size_t nl = os_release.find('\n');
    const std::string_view line = trim(os_release.substr(0, nl));
    // A last line without a newline is taken whole and then ends the loop.
    os_release = nl == std::string_view::npos ? std::string_view() : os_release.substr(nl + 1);
    constexpr std::string_view key = "PRETTY_NAME=";
    // Lines are trimmed first, so indented assignments also match; other keys and comments are
    // skipped.
    if (!line.starts_with(key)) continue;
    // The value is a shell word: quoted with " or ', or bare, with backslash escapes outside
    // single quotes. A later assignment wins, as in the shell.
    const std::string_view raw = line.substr(key.size());
    std::string value;
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      // Inside single quotes every byte up to the closing quote is literal, backslashes included.
      if (quote == '\'') {
        if (c == '\'') quote = 0;
        else value += c;
      } else if (c == '\\' && i + 1 < raw.size()) {
        // A backslash takes the next byte literally; a trailing backslash falls to the last branch
        // and stays itself, so "Debian \"x\"" quoted gives Debian "x".
        value += raw[++i];
      } else if (quote == '"' && c == '"') {
        quote = 0;
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        // A quote may open mid-word and its text joins the word: A"B C" gives AB C.
        quote = c;
      } else {
        value += c;
      }
    }
    found = std::move(value);
  }
  // A value of only spaces counts as missing, so the page shows "?" rather than a blank name.
  if (!found || trim(*found).empty()) return std::nullopt;
  return replace_invalid_utf8(*found);
}

std::string os_text(const std::optional<std::string>& pretty_name, const std::optional<std::string>& kernel) {
  std::string text = pretty_name ? *pretty_name : std::string(UNKNOWN);
  text += " (";
  // An empty release string is shown like a missing one.
  text += kernel && !kernel->empty() ? *kernel : std::string(UNKNOWN);
  text += ')';
  return text;
}

std::string os_text() {
  std::optional<std::string> pretty_name;
  // Only the first readable file is used; if it lacks PRETTY_NAME the second is not tried.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = read_file(path)) {
      pretty_name = os_release_pretty_name(*text);
      break;
    }
  }
  std::optional<std::string> kernel;
  struct utsname names {};
  if (::uname(&names) == 0) kernel = replace_invalid_utf8(names.release);
  return os_text(pretty_name, kernel);
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
  // terminated even if truncated.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::string(UNKNOWN);
  return replace_invalid_utf8(name);
}

std::optional<uint64_t> parse_cpu_max(std::string_view cpu_max) {
  cpu_max = trim(cpu_max);
  const size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = parse_u64(cpu_max.substr(0, space));  // "max": no quota
  const auto period = parse_u64(trim(cpu_max.substr(space + 1)));
  if (!quota || !period || *period == 0) return std::nullopt;
  // Quota over period rounded up: "150000 100000" gives 1 plus a remainder, so 2; "50000 100000"
  // gives 0 plus 1, so 1.
  const uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  // A zero quota still counts as one CPU.
  return std::max<uint64_t>(cpus, 1);
}

std::optional<uint64_t> cgroup_cpu_limit(const std::string& cgroup_root, std::string_view proc_cgroup) {
  // The cgroup v2 line is "0::<path>".
  std::optional<std::string_view> path;
  while (!proc_cgroup.empty()) {
    const size_t nl = proc_cgroup.find('\n');
    const std::string_view line = proc_cgroup.substr(0, nl);
    proc_cgroup = nl == std::string_view::npos ? std::string_view() : proc_cgroup.substr(nl + 1);
    // substr(3) keeps the leading slash: "0::/user.slice" gives "/user.slice"; the last such line
    // wins.
    if (line.starts_with("0::/")) path = line.substr(3);
  }
  if (!path) return std::nullopt;

  // A parent's quota bounds every cgroup below it. Without a cgroup namespace the process's own
  // path may not exist under the mount; the walk then ends at the mount's own quota.
  std::optional<uint64_t> limit;
  // Dropping trailing slashes turns the root path "/" into empty, which ends the walk after the
  // mount's own file.
  std::string dir(*path);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  for (;;) {
    // On the last round dir is empty, so cgroup_root/cpu.max itself is read.
    const std::string file = cgroup_root + dir + "/cpu.max";
    if (auto text = read_file(file.c_str())) {
      // Unreadable or unlimited levels are skipped; the smallest limit over all levels is kept.
      if (auto cpus = parse_cpu_max(*text)) limit = limit ? std::min(*limit, *cpus) : *cpus;
    }
    if (dir.empty()) break;
    // Cutting at the last slash goes one level up: /a/b becomes /a, then /a becomes empty.
    dir.resize(dir.rfind('/'));
  }
  return limit;
}

uint64_t logical_cpu_count(const std::string& cgroup_root, const char* proc_cgroup_path) {
  uint64_t cpus = 0;
  // The mask grows until it holds every CPU the kernel knows of.
  for (int size = CPU_SETSIZE; size <= (1 << 20) && cpus == 0; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    // sched_getaffinity fails with EINVAL when the mask is smaller than the kernel's, the only
    // error that retries with a larger set.
    if (::sched_getaffinity(0, bytes, set) == 0) {
      cpus = static_cast<uint64_t>(CPU_COUNT_S(bytes, set));
      CPU_FREE(set);
      break;
    }
    const bool too_small = errno == EINVAL;
    CPU_FREE(set);
    if (!too_small) break;
  }
  // Without an affinity count the online CPU count is used, and 1 if even that is unknown.
  if (cpus == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<uint64_t>(online) : 1;
  }
  if (auto text = read_file(proc_cgroup_path)) {
    // A cgroup quota only lowers the count: 8 CPUs in the mask under "150000 100000" give 2.
    if (auto limit = cgroup_cpu_limit(cgroup_root, *text)) cpus = std::min(cpus, *limit);
  }
  return cpus;
}

ReportTemplate page_values(std::string job_id, DateTime start_time, std::string finish_time,
                           std::vector<performance::report::TimelineHTMLElement> timeline_elements) {
  ReportTemplate page;
  // Each gatherer reads its system files at this call and never fails, so every field is filled.
  page.command_line = command_line();
  page.finish_time = std::move(finish_time);
  page.job_id = std::move(job_id);
  page.start_time = rfc3339(start_time);
  page.timeline_elements = std::move(timeline_elements);
  page.python_version = PYTHON_VERSION();
  page.os = os_text();
  page.host_name = host_name();
  page.cpu_count = logical_cpu_count();
  return page;
}

}  // namespace kestrovin::report
