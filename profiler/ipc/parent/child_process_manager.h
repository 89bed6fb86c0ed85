#pragma once
// The parent side of the channel. In the top-level process the manager listens on the socket in
// the IPC directory, accepts one connection per profiled child, forwards every tracking command a
// child sends into the memory state thread's channel (so children's memory lands in this
// process's tracker under their own process ids), and serves the sampler: once per tick it asks
// every connected child for a sample and collects the answers that arrive within 5 ms.
//
// Threads: the parent IPC thread runs a single-threaded runtime with the accept loop and one task
// per connection, in a descriptor table of its own that holds every descriptor of the channel; the
// sampler thread has each sample request started on that same runtime (by a helper thread that
// shares the IPC thread's table) and waits for it. The children map and the map of pending
// replies each have their own mutex, held only for a swap, an insert, a removal or a refill, never
// both at once, never while sending or waiting.
//
// Each connection speaks for one process, the one that connected (the socket's peer
// credentials): a command about another process's memory, or a reset, which no child ever sends,
// closes the connection; so does an answer to a sample request that was sent on another
// connection. When a connection ends, after everything it sent, the state thread is
// told that its process has ended, so that what that process still held leaves the live totals;
// and whether connections were waiting for a place meanwhile, whose processes' memory of that
// moment was never counted with it (the peak is then a lower bound).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory/commands.h"
#include "performance/sample.h"
#include "performance/sampler.h"
#include "util/channel.h"
#include "util/result.h"

namespace kestrovin::ipc::parent {

using memory::api::TrackingCommandEnum;
using performance::ProcessPerformanceSample;

// How long a sample request waits for each child's answer, counted from just before that child's
// request is sent.
inline constexpr std::chrono::milliseconds REPLY_LIMIT{5};

// What the channel lets its clients hold of this process. The socket is for the program's own
// children, but a client that misbehaves must not take the program down with it.
struct ChannelLimits {
  // Connections open at once; beyond them a connection is not accepted until one closes (it
  // waits in the socket's backlog). The limit is also kept to a quarter of the soft limit of open
  // files, so that the program keeps the rest for its own.
  size_t max_connections = 256;
  // Bytes of unfinished messages held across all connections; a connection that would take more
  // is closed. Room for one frame of the largest size a receiver accepts, and half as much again.
  size_t buffered_bytes = size_t{96} << 20;
};

class ChildProcessManager final : public performance::ChildSampler {
 public:
  // Starts the parent IPC thread, which binds the socket (the IPC directory joined with
  // "memory.sock") and makes every descriptor the runtime needs in its own descriptor table, all
  // before this returns: the program's table never holds one of them. Fails when any of that
  // fails (the socket is then closed and removed). Tests that must not depend on the machine's
  // load give a longer reply limit.
  static Result<std::unique_ptr<ChildProcessManager>> run_ipc_parent(const std::filesystem::path& ipc_directory,
                                                                     util::Sender<TrackingCommandEnum> state_thread,
                                                                     std::chrono::milliseconds reply_limit = REPLY_LIMIT,
                                                                     ChannelLimits limits = {});

  // Stops the runtime and waits for its thread, which closes the channel's descriptors in its
  // table. The process's own manager is never destroyed; this is for managers made by tests and
  // benchmarks.
  ~ChildProcessManager() override;

  // One sample request to every connected child, run on the manager's runtime while the calling
  // thread waits: the samples that arrived in time, in the children's order. With no child
  // connected it sends nothing and waits for nothing.
  std::vector<ProcessPerformanceSample> run_command_in_children_blocking() noexcept;
  std::vector<ProcessPerformanceSample> run_sample_request_in_children() override {
    return run_command_in_children_blocking();
  }

  // Children currently in the map (a request in progress holds the ones it asks outside it).
  size_t connected_children();
  // Connections open now, whether or not a request holds them.
  size_t open_connections();
  // Bytes of unfinished messages the connections hold now.
  size_t buffered_bytes();

  struct Impl;

 private:
  explicit ChildProcessManager(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Why the child process `peer` may not send `command`, or none when it may: a child reports only
// its own process's memory and never resets (it runs no job).
std::optional<std::string> refused_from_child(const TrackingCommandEnum& command, memory::memorytracking::ProcessUid peer);

// The process's manager: set once, at start-up in a parent process, and never destroyed. A forked
// child keeps its parent's value but never uses it (a child runs no sampler).
extern std::atomic<ChildProcessManager*> CHILD_PROCESS_MANAGER;

// Stores `manager` in CHILD_PROCESS_MANAGER (which must be unset) and makes it the sampler's way
// to the children.
void set_child_process_manager(std::unique_ptr<ChildProcessManager> manager);

}  // namespace kestrovin::ipc::parent
