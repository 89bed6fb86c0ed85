#pragma once
// Runs a test body in a forked child, for tests that change process-wide state for good (the
// state-thread handle, the broken flag, a thread's tracking state). The body returns what went
// wrong ("" when nothing did); the child's standard error is captured.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "core/configuration.h"
#include "core/thread_state.h"
#include "memory/api.h"
#include "python/current_fingerprint.h"

namespace kestrovin::testing {

struct ChildOutcome {
  int status = -1;      // the child's exit status; 0 once the body has returned
  std::string failures;  // what the body returned
  std::string stderr_text;
};

namespace detail {

inline std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

inline void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace detail

// The child starts from fresh statics (handle, process id, configuration, fingerprints) and a
// not-tracking calling thread, whatever the test process did before.
inline ChildOutcome in_child(const std::function<std::string()>& body) {
  int report[2], err[2];
  if (::pipe(report) != 0 || ::pipe(err) != 0) return {};
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(err[0]);
    ::dup2(err[1], STDERR_FILENO);
    ::close(err[1]);
    memory::thread_state::reinitialize_THREAD_STATE();
    {
      auto guard = memory::thread_state::prevent_tracking();
      memory::api::reinitialize_UPDATE_STATE_static();
      memory::api::reinitialize_PID_static();
      configuration::reinitialize_CONFIGURATION_static();
      python::reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static();
    }
    std::string failures = body();
    std::fflush(stderr);
    detail::write_all(report[1], failures);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(err[1]);
  ChildOutcome outcome;
  outcome.stderr_text = detail::read_all(err[0]);
  outcome.failures = detail::read_all(report[0]);
  ::close(report[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

}  // namespace kestrovin::testing
