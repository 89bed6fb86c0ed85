#pragma once
// Thread run states from the kernel: every thread of this process listed in /proc/self/task, its
// state the third field of /proc/self/task/<tid>/stat, and its pthread_t from the tid registry
// that the profiler fills as threads start. A kernel thread the profiler never saw start (a helper
// thread glibc starts for itself, a raw clone) has no pthread_t to report it under: only its state
// is kept.

#include <optional>
#include <string_view>
#include <vector>

#include "performance/sample.h"
#include "util/hash.h"
#include "util/result.h"

// GNU dialects predefine `linux` as 1, which would rename the namespace below.
#ifdef linux
#undef linux
#endif

namespace kestrovin::performance::linux {

inline constexpr std::string_view LOG_TARGET = "kestrovin::performance::linux";

struct RunStates {
  // The threads the tid registry knows, by pthread_t.
  util::HashMap<ThreadId, ThreadStatus> threads;
  // One state per kernel thread the registry does not know, but the process's main thread.
  std::vector<ThreadStatus> unregistered;
  // The process's main thread (whose tid is the process id) when the registry knows it.
  std::optional<ThreadId> main_thread;
};

// 'R' Running, 'S' Waiting, 'D' Uninterruptible, anything else Other.
ThreadStatus run_state_to_threadstatus(char state);

// The state letter of a stat line ("<tid> (<comm>) <state> ..."); the command name may hold
// blanks and parentheses, so the state is the field after the last ")". None when the text has
// no such field.
std::optional<char> parse_stat_run_state(std::string_view stat);

// The run state of every thread of this process: by pthread_t when the tid registry knows the
// thread, else among the unregistered (the main thread never is: it runs the interpreter, and a
// thread of unknown origin is what `unregistered` stands for). The calling thread is running (it is, as it asks), whatever
// state waiting for the look put it in. Errors: "task_threads() failed" when /proc/self/task
// can't be listed, "thread_info didn't return anything" when a thread's stat reads empty or has
// no state. A thread whose stat can't be read (it just ended) is logged and left out.
Result<RunStates> get_thread_statuses();

}  // namespace kestrovin::performance::linux
