#pragma once
// The channel's Unix-domain socket: the parent's listening end, a child's connection, and the
// removal of a parent's IPC directory and of those that earlier runs left behind.
//
// Every descriptor is opened close-on-exec: a program the profiled process executes must not hold
// a connection open, or the other end would never see it closed.

#include <filesystem>

#include "util/result.h"

namespace kestrovin::ipc {

// A socket bound to `path` and listening.
Result<int> bind_listening_socket(const std::string& path);
// A socket connected to the one listening at `path`.
Result<int> connect_socket(const std::string& path);
// The same in two steps: the socket, then its connection (which changes no descriptor table).
// `path` only names the socket in errors here; `fd` stays open when the connection fails.
Result<int> new_unconnected_socket(const std::string& path);
Result<int> connect_socket(int fd, const std::string& path);

// When this process exits (after the interpreter has finished, so after its last report), removes
// its socket and IPC directory. Does nothing in a forked child that exits: the directory is its
// parent's.
void remove_ipc_directory_at_exit(const std::filesystem::path& ipc_directory);

// Removes the directory given to remove_ipc_directory_at_exit now, in the process that gave it.
// Also run by the interpreter as it finishes: a program ended by Ctrl-C is then killed by SIGINT
// (as the interpreter ends every KeyboardInterrupt), which runs no C exit function.
void remove_ipc_directory_now() noexcept;

// Removes, beside this process's own IPC directory, those that runs of this user left behind when
// they ended without their exit handlers (os._exit, a signal): each a directory (not a link) of
// this user, at least 10 s old, holding only its socket, which is this user's and on which nobody
// listens (a connection is refused). Anything else is left as found; nothing here fails start-up.
void remove_stale_ipc_directories(const std::filesystem::path& own_directory) noexcept;

}  // namespace kestrovin::ipc
