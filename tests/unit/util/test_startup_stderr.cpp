// The run's standard error: a line reaches the stream descriptor 2 was at start-up while the
// program's descriptor 2 is still it, from the program's threads and from threads with a
// descriptor table of their own (through a copy taken for the write, or, where pidfd_getfd is
// refused, the stream opened anew), and never reaches a file the program put in its place.
// Each case runs in a forked child whose descriptor 2 starts as a pipe read here.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <thread>

#include "util/startup_stderr.h"

using namespace kestrovin;

namespace {

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

std::string file_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(none)";
  std::string text = read_all(fd);
  ::close(fd);
  return text;
}

// Makes pidfd_getfd fail with EPERM for this process from now on, as a container's seccomp
// profile does.
bool refuse_pidfd_getfd() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_getfd, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The lowest free descriptor number: a write must take none in the program's table.
int lowest_free() {
  int fd = 0;
  while (::fcntl(fd, F_GETFD) >= 0) ++fd;
  return fd;
}

enum class Ending { Unchanged, Dup2ToFile, Closed, ClosedAndReused, ClosedAtStart };
enum class Writer { ProgramThread, OwnTable, OwnTablePidfdRefused };

struct Case {
  const char* name;
  Ending ending;
  Writer writer;
  bool shown;
};

struct Outcome {
  std::string stream;   // what the run's standard error got
  std::string file;     // what the program's own file holds
  std::string report;   // what went wrong in the child
};

Outcome run_case(const Case& c, const std::string& directory) {
  const std::string file = directory + "/own.log";
  int stream[2], report[2];
  if (::pipe(stream) != 0 || ::pipe(report) != 0) return {"", "", "no pipes"};
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(stream[0]);
    ::close(report[0]);
    std::string problems;
    if (c.ending == Ending::ClosedAtStart) {
      ::close(STDERR_FILENO);
      startup_stderr::record();
      if (::dup2(stream[1], STDERR_FILENO) < 0) problems += "dup2 failed; ";
    } else {
      if (::dup2(stream[1], STDERR_FILENO) < 0) problems += "dup2 failed; ";
      startup_stderr::record();
    }
    ::close(stream[1]);
    if (c.writer == Writer::OwnTablePidfdRefused && !refuse_pidfd_getfd()) problems += "no seccomp filter; ";
    switch (c.ending) {
      case Ending::Unchanged:
      case Ending::ClosedAtStart: break;
      case Ending::Dup2ToFile: {
        const int own = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(own, STDERR_FILENO);
        ::close(own);
        break;
      }
      case Ending::Closed: ::close(STDERR_FILENO); break;
      case Ending::ClosedAndReused:
        ::close(STDERR_FILENO);
        if (::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) != STDERR_FILENO)
          problems += "2 not reused; ";
        break;
    }
    bool written = false;
    if (c.writer == Writer::ProgramThread) {
      const int free_before = lowest_free();
      written = startup_stderr::write("the profiler's line\n");
      if (lowest_free() != free_before) problems += "a number was taken; ";
    } else {
      std::thread([&] {
        // A table of the thread's own, its standard error /dev/null, as the profiler's threads.
        if (::unshare(CLONE_FILES) != 0) {
          problems += "no table of its own; ";
          return;
        }
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
        const int free_before = lowest_free();
        written = startup_stderr::write("the profiler's line\n");
        if (lowest_free() != free_before) problems += "the thread kept a copy; ";
      }).join();
    }
    if (written != c.shown) problems += written ? "said written; " : "said not written; ";
    (void)!::write(report[1], problems.data(), problems.size());
    ::_exit(0);
  }
  ::close(stream[1]);
  ::close(report[1]);
  Outcome outcome;
  outcome.stream = read_all(stream[0]);
  outcome.report = read_all(report[0]);
  ::close(stream[0]);
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) outcome.report += "the child failed";
  outcome.file = file_text(file);
  ::unlink(file.c_str());
  return outcome;
}

TEST(StartupStderr, ALineReachesTheRunsStreamOnlyWhileDescriptorTwoIsStillIt) {
  char name[] = "/tmp/kestrovin-stderr-test-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::string directory = name;
  const Case cases[] = {
      {"unchanged, from a program's thread", Ending::Unchanged, Writer::ProgramThread, true},
      {"unchanged, from a table of its own", Ending::Unchanged, Writer::OwnTable, true},
      {"unchanged, from a table of its own, pidfd_getfd refused", Ending::Unchanged, Writer::OwnTablePidfdRefused,
       true},
      {"dup2'd to a file, from a program's thread", Ending::Dup2ToFile, Writer::ProgramThread, false},
      {"dup2'd to a file, from a table of its own", Ending::Dup2ToFile, Writer::OwnTable, false},
      {"closed, from a program's thread", Ending::Closed, Writer::ProgramThread, false},
      {"closed, from a table of its own", Ending::Closed, Writer::OwnTable, false},
      {"closed and taken by open(), from a program's thread", Ending::ClosedAndReused, Writer::ProgramThread, false},
      {"closed and taken by open(), from a table of its own", Ending::ClosedAndReused, Writer::OwnTable, false},
      {"closed at start-up", Ending::ClosedAtStart, Writer::ProgramThread, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run_case(c, directory);
    EXPECT_EQ(outcome.report, "");
    EXPECT_EQ(outcome.stream, c.shown ? "the profiler's line\n" : "");
    const bool own_file = c.ending == Ending::Dup2ToFile || c.ending == Ending::ClosedAndReused;
    EXPECT_EQ(outcome.file, own_file ? "" : "(none)") << "the program's own file holds only what it wrote";
  }
  ::rmdir(name);
}

}  // namespace
