#include "performance/linux.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/safe_lazy.h"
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

// How long a caller waits for a look. A look takes well under a millisecond; only a reader held
// up in the kernel makes it wait this long, and that sample then goes without run states.
constexpr std::chrono::seconds LOOK_WAIT{1};

// One thread as a look found it: the start of its stat line, or why that could not be read.
struct TaskStat {
  pid_t tid = 0;
  int error = 0;
  size_t length = 0;
  char text[STAT_PREFIX];
};

// One look at this process's kernel threads.
struct Look {
  bool listed = false;        // /proc/self/task could be opened
  bool release_failed = false;  // ... but not closed again
  std::vector<TaskStat> tasks;
};

// The thread that takes the looks, and the hand-over to it. A look opens and closes a file for
// every thread every 47 ms: the reader does that in a descriptor table of its own, where the
// numbers it takes are none the program could have found free a moment before.
struct TaskReader {
  std::mutex callers;  // one look at a time
  std::mutex mutex;
  std::condition_variable asked;
  std::condition_variable answered;
  bool started = false;
  uint64_t wanted = 0;  // looks asked for
  uint64_t done = 0;    // the look in `look` answers this one
  Look look;
};

TaskReader build_task_reader() { return TaskReader(); }

long sys_close(int fd) noexcept { return syscall(SYS_close, fd); }

// Everything the look opens it opens with the kernel's own calls, never through wrappers that a
// tool or the program may have put around them (see native_thread/descriptors.cpp). Out of
// memory, a look lists nothing.
Look take_look() noexcept {
  Look look;
  const int directory =
      static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory < 0) return look;
  std::vector<pid_t> tids;
  bool complete = true;
  native_thread::for_each_entry(directory, [&](const char* name) {
    try {
      if (auto tid = native_thread::parse_tid(name)) tids.push_back(*tid);  // not "." and ".."
    } catch (...) {
      complete = false;
    }
  });
  try {
    if (complete) look.tasks.resize(tids.size());
  } catch (...) {
    complete = false;
  }
  if (complete) {
    look.listed = true;
    char path[32];
    for (size_t i = 0; i < tids.size(); ++i) {
      TaskStat& task = look.tasks[i];
      task.tid = tids[i];
      std::snprintf(path, sizeof path, "%d/stat", task.tid);
      const int fd = static_cast<int>(syscall(SYS_openat, directory, path, O_RDONLY | O_CLOEXEC));
      if (fd < 0) {
        task.error = errno;
        continue;
      }
      const long n = syscall(SYS_read, fd, task.text, sizeof task.text);
      if (n < 0) {
        task.error = errno;
      } else {
        task.length = static_cast<size_t>(n);
      }
      sys_close(fd);
    }
  }
  if (sys_close(directory) != 0) look.release_failed = true;
  return look;
}

void serve_looks(TaskReader& reader) {
  std::unique_lock lock(reader.mutex);
  while (true) {
    reader.asked.wait(lock, [&] { return reader.wanted != reader.done; });
    const uint64_t number = reader.wanted;
    lock.unlock();
    Look look = take_look();
    lock.lock();
    reader.look = std::move(look);
    reader.done = number;
    reader.answered.notify_all();
  }
}

}  // namespace

KESTROVIN_DEFINE_REBUILDABLE_STATIC(TaskReader, TASK_READER, build_task_reader, 120);

namespace {

// A look taken by the reader, started with the first look of the process. None when it can't be
// started or doesn't answer in time.
std::optional<Look> look_at_tasks() {
  // A thread in a table of its own (a child's channel threads, which take its samples) looks
  // itself, without waking the reader and waiting for it.
  if (native_thread::has_own_descriptor_table()) return take_look();
  TaskReader& reader = *TASK_READER;
  std::lock_guard one_at_a_time(reader.callers);
  std::unique_lock lock(reader.mutex);
  if (!reader.started) {
    lock.unlock();
    auto started = native_thread::spawn_own_thread("", [&reader] { serve_looks(reader); }, /*detached=*/true,
                                                   native_thread::Descriptors::Own);
    if (!started) return std::nullopt;
    lock.lock();
    reader.started = true;
  }
  const uint64_t number = ++reader.wanted;
  reader.asked.notify_one();
  if (!reader.answered.wait_for(lock, LOOK_WAIT, [&] { return reader.done == number; })) return std::nullopt;
  return std::move(reader.look);
}

}  // namespace

Result<RunStates> get_thread_statuses() {
  // The asking thread sleeps while the reader looks, and the look would show it waiting only
  // because it asked: it is reported as it was when it asked, on a CPU.
  const auto asking = static_cast<pid_t>(syscall(SYS_gettid));
  const pid_t main_thread = getpid();
  std::optional<Look> look = look_at_tasks();
  if (!look || !look->listed) return make_error("task_threads() failed");
  if (look->release_failed) log::warn(LOG_TARGET, "=kestrovin= Failed to vm_deallocate()");

  // Registry entries of threads that have ended are forgotten on the way.
  native_thread::TidListing listing;
  for (const TaskStat& task : look->tasks) listing.add(task.tid);
  const std::vector<std::optional<pthread_t>> threads = listing.resolve();

  RunStates statuses;
  for (size_t i = 0; i < threads.size(); ++i) {
    const TaskStat& task = look->tasks[i];
    // A thread that ended since the listing is no longer there to report: not an error.
    if (task.error == ENOENT || task.error == ESRCH) continue;
    if (task.error != 0) {
      log::warn(LOG_TARGET, "=kestrovin= Error calling thread_info(): {}", task.error);
      continue;
    }
    auto state = parse_stat_run_state(std::string_view(task.text, task.length));
    if (!state) return make_error("thread_info didn't return anything");
    const ThreadStatus status = task.tid == asking ? ThreadStatus::Running : run_state_to_threadstatus(*state);
    if (threads[i]) {
      statuses.threads.insert_or_assign(static_cast<ThreadId>(*threads[i]), status);
      if (task.tid == main_thread) statuses.main_thread = static_cast<ThreadId>(*threads[i]);
    } else if (task.tid != main_thread) {
      statuses.unregistered.push_back(status);
    }
  }
  return statuses;
}

}  // namespace kestrovin::performance::linux
