/*
 * Tests the helpers that gather this process's facts for the report page. These are UTF-8 repair,
 * the command line from a NUL-separated cmdline, RFC 3339 times, the os-release pretty name, OS
 * text, host name, the cgroup v2 `cpu.max` quota and the logical CPU count. Helpers that read
 * system files take the file or root as a parameter. `TempDir` writes fake versions of those files
 * so each case controls their contents. Calls without arguments read the real machine and are
 * checked only loosely.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "report/page_values.h"

using namespace kestrovin;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// A scratch directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "kestrovin-page-values-XXXXXX").string();
    // `mkdtemp` replaces the XXXXXX in place, which is why the template is a mutable string passed
    // through `data()`.
    path_ = ::mkdtemp(templ.data());
  }
  // Removes the directory recursively, including any nested cgroup folders the test wrote.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const std::string& relative, const std::string& contents) const {
    const fs::path file = path_ / relative;
    // Parent directories are created first, so paths like "cgroup/job/cpu.max" can be written in
    // one call. The bytes are written as given.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << contents;
  }

 private:
  fs::path path_;
};

const std::string FFFD = "\uFFFD";

}  // namespace

// An incomplete sequence becomes one U+FFFD. Overlong forms, surrogates and values above U+10FFFF
// become one per byte, for example 4 for the 4-byte case.
TEST(ReportPageValues, ReplaceInvalidUtf8) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"ascii", "python3 -c 'x'", "python3 -c 'x'"},
      {"valid multi-byte", "é € 😀", "é € 😀"},
      {"stray byte", "a\xFFz", "a" + FFFD + "z"},
      {"cut three-byte sequence is one replacement", "a\xE2\x82z", "a" + FFFD + "z"},
      {"cut at the end", "a\xF0\x9F\x98", "a" + FFFD},
      {"overlong form", "\xC0\xAF", FFFD + FFFD},
      {"surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
      {"Latin-1 word", "caf\xE9!", "caf" + FFFD + "!"},
  };
  for (const auto& c : cases) EXPECT_EQ(report::replace_invalid_utf8(c.in), c.out) << c.name;
}

TEST(ReportPageValues, CommandLineFromCmdline) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string cmdline, shown;
  } cases[] = {
      {"arguments joined by single spaces", "python3.12\0-m\0kestrovin\0run\0app.py\0"s, "python3.12 -m kestrovin run app.py"},
      {"an empty argument keeps its place", "prog\0\0x\0"s, "prog  x"},
      {"blanks inside an argument stay", "prog\0a b\0"s, "prog a b"},
      {"last argument without its terminator", "prog\0tail"s, "prog tail"},
      {"non-UTF-8 argument", "prog\0caf\xE9\0"s, "prog caf" + FFFD},
      {"nothing", ""s, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(report::command_line_from_cmdline(c.cmdline), c.shown) << c.name;
}

TEST(ReportPageValues, CommandLineFromAFile) {
  TempDir dir;
  // The length is given because the literal holds NULs. 8 + 8 + 7 + 1 = 24 bytes leaves out the
  // final NUL, so the last argument has no terminator.
  dir.write("cmdline", std::string("python3\0prog.py\0--name=\xFF\0", 24));
  EXPECT_EQ(report::command_line((dir.path() / "cmdline").c_str()), "python3 prog.py --name=" + FFFD);
  // A file that cannot be read gives "?".
  EXPECT_EQ(report::command_line((dir.path() / "missing").c_str()), "?");
  // This process's own command line starts with its program.
  EXPECT_TRUE(report::command_line().starts_with(program_invocation_name)) << report::command_line();
}

// Only years 0 through 9999 fit the four-digit form. Anything outside that range, even by one
// microsecond, gives "error-getting-time".
TEST(ReportPageValues, Rfc3339) {
  struct Case {
    const char* name;
    sys_time<microseconds> time;
    const char* text;
  } cases[] = {
      {"epoch", sys_days{1970y / January / 1}, "1970-01-01T00:00:00.000000Z"},
      {"with microseconds", sys_days{2024y / October / 5} + 9h + 3min + 7s + 250ms + 1us,
       "2024-10-05T09:03:07.250001Z"},
      {"last moment of 9999", sys_days{10000y / January / 1} - 1us, "9999-12-31T23:59:59.999999Z"},
      {"year 0", sys_days{0y / January / 1}, "0000-01-01T00:00:00.000000Z"},
      {"year 10000 does not fit", sys_days{10000y / January / 1}, "error-getting-time"},
      {"before year 0", sys_days{0y / January / 1} - 1us, "error-getting-time"},
  };
  for (const auto& c : cases) EXPECT_EQ(report::rfc3339(c.time), c.text) << c.name;
  // The clock's own time points: nanoseconds are cut, not rounded.
  EXPECT_EQ(report::rfc3339(system_clock::time_point(sys_days{2001y / March / 2}) + 1999ns),
            "2001-03-02T00:00:00.000001Z");
}

// Only the exact key PRETTY_NAME counts. Comments are skipped, the last assignment wins, CR is
// dropped, quotes and escapes are removed, and an empty value counts as missing.
TEST(ReportPageValues, OsReleasePrettyName) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> pretty;
  } cases[] = {
      {"double quotes", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes", "PRETTY_NAME='Fedora Linux 40'\n", "Fedora Linux 40"},
      {"bare word", "PRETTY_NAME=Alpine\n", "Alpine"},
      {"escapes in double quotes", "PRETTY_NAME=\"My \\\"Edge\\\" \\$OS\"\n", "My \"Edge\" $OS"},
      {"CRLF line ends", "ID=x\r\nPRETTY_NAME=\"Windows-edited\"\r\n", "Windows-edited"},
      {"last line without line feed", "ID=x\nPRETTY_NAME=\"Last\"", "Last"},
      {"later assignment wins", "PRETTY_NAME=\"One\"\nPRETTY_NAME=\"Two\"\n", "Two"},
      {"commented out", "# PRETTY_NAME=\"Nope\"\nNAME=x\n", std::nullopt},
      {"another key with the same start", "PRETTY_NAME_EXTRA=\"Nope\"\n", std::nullopt},
      {"empty value", "PRETTY_NAME=\"\"\n", std::nullopt},
      {"missing", "NAME=Debian\n", std::nullopt},
      {"not UTF-8", "PRETTY_NAME=\"Syst\xE8me\"\n", "Syst" + FFFD + "me"},
  };
  for (const auto& c : cases) EXPECT_EQ(report::os_release_pretty_name(c.text), c.pretty) << c.name;
}

TEST(ReportPageValues, OsText) {
  EXPECT_EQ(report::os_text("Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)");
  // A missing part is shown as "?" in its own place.
  EXPECT_EQ(report::os_text(std::nullopt, "6.1.0"), "? (6.1.0)");
  EXPECT_EQ(report::os_text("Alpine", std::nullopt), "Alpine (?)");
  EXPECT_EQ(report::os_text(std::nullopt, std::nullopt), "? (?)");
  // This machine has a kernel version at least.
  EXPECT_FALSE(report::os_text().ends_with("(?)")) << report::os_text();
}

TEST(ReportPageValues, HostName) {
  char name[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated. An empty
  // name is shown as "?".
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(report::host_name(), name[0] ? std::string(name) : "?");
}

// cpu.max holds "quota period", and the count is quota / period rounded up. For example, 150000 /
// 100000 = 1.5 gives 2, and a zero quota still gives 1. "max", a zero period, or text that does
// not parse gives no limit.
TEST(ReportPageValues, ParseCpuMax) {
  struct Case {
    const char* text;
    std::optional<uint64_t> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000", 2},  // a part of a CPU still needs a whole one
      {"50000 100000", 1},
      {"0 100000", 1},
      {"100000 0", std::nullopt},
      {"abc 100000", std::nullopt},
      {"100000", std::nullopt},
      {"-5 100000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(report::parse_cpu_max(c.text), c.cpus) << c.text;
}

// The quota of every cgroup from the process's own up to the mount counts; the smallest wins.
TEST(ReportPageValues, CgroupCpuLimit) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> cpu_max;  // relative dir, contents
    std::string proc_cgroup;
    std::optional<uint64_t> limit;
  } cases[] = {
      {"no quota anywhere", {{"a", "max 100000\n"}, {"a/b", "max 100000\n"}}, "0::/a/b\n", std::nullopt},
      {"own quota", {{"a", "max 100000\n"}, {"a/b", "300000 100000\n"}}, "0::/a/b\n", 3},
      {"a parent's smaller quota", {{"a", "100000 100000\n"}, {"a/b", "300000 100000\n"}}, "0::/a/b\n", 1},
      {"a child's smaller quota", {{"a", "400000 100000\n"}, {"a/b", "200000 100000\n"}}, "0::/a/b\n", 2},
      {"path not under this mount: the mount's own quota", {{"", "250000 100000\n"}}, "0::/elsewhere/x\n", 3},
      {"cgroup namespace root", {{"", "100000 100000\n"}}, "0::/\n", 1},
      {"cgroup v1 only", {{"a", "100000 100000\n"}}, "4:cpu,cpuacct:/a\n", std::nullopt},
      {"hybrid: the v2 line counts",
       {{"a", "200000 100000\n"}},
       "12:cpu,cpuacct:/other\n0::/a\n",
       2},
      {"malformed quota is ignored", {{"a", "lots 100000\n"}}, "0::/a\n", std::nullopt},
      {"no cgroup line at all", {{"", "100000 100000\n"}}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [relative, contents] : c.cpu_max) {
      // An empty relative directory puts cpu.max at the mount root itself.
      dir.write(relative.empty() ? "cpu.max" : relative + "/cpu.max", contents);
    }
    // Only the "0::" cgroup v2 line is used. The quotas from that path up to the root are
    // compared, and the smallest one is kept. In "a parent's smaller quota", the values 1 and 3
    // give 1.
    EXPECT_EQ(report::cgroup_cpu_limit(dir.path().string(), c.proc_cgroup), c.limit);
  }
}

TEST(ReportPageValues, LogicalCpuCount) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  // The number of CPUs this thread may run on, which is what the count falls back to.
  const uint64_t affinity = static_cast<uint64_t>(CPU_COUNT(&set));

  TempDir dir;
  dir.write("proc-cgroup", "0::/job\n");
  const std::string cgroup_file = (dir.path() / "proc-cgroup").string();
  const std::string root = (dir.path() / "cgroup").string();

  // The result is the smaller of the affinity count and the cgroup limit, so no quota or no file
  // leaves the affinity count.
  EXPECT_EQ(report::logical_cpu_count(root, cgroup_file.c_str()), affinity) << "no quota";
  dir.write("cgroup/job/cpu.max", "100000 100000\n");
  EXPECT_EQ(report::logical_cpu_count(root, cgroup_file.c_str()), 1u) << "quota of one CPU";
  // A quota 8 CPUs above the affinity count loses to the affinity.
  dir.write("cgroup/job/cpu.max", std::to_string((affinity + 8) * 100000) + " 100000\n");
  EXPECT_EQ(report::logical_cpu_count(root, cgroup_file.c_str()), affinity) << "quota above the affinity";
  EXPECT_EQ(report::logical_cpu_count(root, (dir.path() / "missing").c_str()), affinity) << "no cgroup file";

  // Narrowed affinity is seen, on a thread of its own so the test process keeps its mask.
  if (affinity > 1) {
    // `sched_setaffinity` with 0 changes only the calling thread. So the narrowed mask, which
    // keeps the first allowed CPU, stays on this thread, and the count drops to 1.
    std::thread([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
          CPU_SET(cpu, &one);
          break;
        }
      }
      ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
      EXPECT_EQ(report::logical_cpu_count(root, (dir.path() / "missing").c_str()), 1u);
    }).join();
  }
}
