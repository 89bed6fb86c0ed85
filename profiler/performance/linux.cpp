#include "performance/linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "native_thread/native_thread.h"
#include "util/log.h"
#include "util/util.h"

namespace kestrovin::performance::linux {

ThreadStatus run_state_to_threadstatus(char state) {
  switch (state) {
    case 'R':
      return ThreadStatus::Running;
    case 'S':
      return ThreadStatus::Waiting;
    case 'D':
      return ThreadStatus::Uninterruptible;
    default:
      return ThreadStatus::Other;
  }
}

std::optional<char> parse_stat_run_state(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size() || stat[close + 1] != ' ') return std::nullopt;
  const char state = stat[close + 2];
  if (state == ' ' || state == '\n' || state == '\0') return std::nullopt;
  return state;
}

namespace {

// The run-state letter sits within the first few dozen bytes (pid, a command name of at most 15
// bytes in parentheses); one short read is enough.
constexpr size_t STAT_PREFIX = 128;

}  // namespace

Result<RunStates> get_thread_statuses() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return make_error("task_threads() failed");
  // Released on every way out; runs in a destructor, so the warning must not throw.
  auto release = util::drop_guard([tasks]() noexcept {
    if (closedir(tasks) != 0) {
      try {
        log::warn(LOG_TARGET, "=kestrovin= Failed to vm_deallocate()");
      } catch (...) {
      }
    }
  });
  const int directory = dirfd(tasks);

  // Registry entries of threads that have ended are forgotten on the way.
  native_thread::TidListing listing;
  while (dirent* entry = readdir(tasks)) {
    if (auto tid = native_thread::parse_tid(entry->d_name)) listing.add(*tid);  // not "." and ".."
  }
  const std::vector<std::optional<pthread_t>> threads = listing.resolve();

  RunStates statuses;
  char path[32];
  char buffer[STAT_PREFIX];
  for (size_t i = 0; i < threads.size(); ++i) {
    const pid_t tid = listing.tids()[i];
    std::snprintf(path, sizeof path, "%d/stat", tid);
    const int fd = openat(directory, path, O_RDONLY | O_CLOEXEC);
    ssize_t n = -1;
    int error = 0;
    if (fd >= 0) {
      n = read(fd, buffer, sizeof buffer);
      if (n < 0) error = errno;
      close(fd);
    } else {
      error = errno;
    }
    // A thread that ended since the listing is no longer there to report: not an error.
    if (n < 0 && (error == ENOENT || error == ESRCH)) continue;
    if (n < 0) {
      log::warn(LOG_TARGET, "=kestrovin= Error calling thread_info(): {}", error);
      continue;
    }
    auto state = parse_stat_run_state(std::string_view(buffer, static_cast<size_t>(n)));
    if (!state) return make_error("thread_info didn't return anything");
    if (threads[i]) {
      statuses.threads.insert_or_assign(static_cast<ThreadId>(*threads[i]), run_state_to_threadstatus(*state));
    } else {
      statuses.unregistered.push_back(run_state_to_threadstatus(*state));
    }
  }
  return statuses;
}

}  // namespace kestrovin::performance::linux
