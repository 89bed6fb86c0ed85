#pragma once
// Fork handling: a child forked without exec through Python's os.fork rebuilds every
// rebuildable static and the surviving thread's state, so that nothing in it waits on a lock or
// a channel end of a parent thread that does not exist there, then starts again as a profiled
// child of the same top-level parent. A fork made any other way (a fork followed by exec, or one
// made by native code) leaves the child untouched.

namespace kestrovin::fork {

// Start-up in mode ChildProcessPostFork: false with a Python error set when it fails.
using ChildStartUp = bool (*)();

// Registers the before-fork and after-in-child hooks of os.fork and the C library's fork
// handlers; `start_up` runs in every child forked through os.fork once its state is rebuilt.
void register_fork_handlers(ChildStartUp start_up);
void after_fork_in_parent_process();
void reset_after_fork();

}  // namespace kestrovin::fork
