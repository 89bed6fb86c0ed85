#pragma once
// Fork handling: a child forked without exec through Python's os.fork rebuilds every
// rebuildable static and the surviving thread's state, so that nothing in it waits on a lock or
// a channel end of a parent thread that does not exist there.

namespace kestrovin::fork {

// Registers the before-fork hook of os.fork and the C library's fork handlers.
void register_fork_handlers();
void after_fork_in_parent_process();
void reset_after_fork();

}  // namespace kestrovin::fork
