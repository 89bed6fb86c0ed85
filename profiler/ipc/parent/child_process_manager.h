#pragma once
// The parent side of the channel. In the top-level process the manager listens on the socket in
// the IPC directory, accepts one connection per profiled child, forwards every tracking command a
// child sends into the memory state thread's channel (so children's memory lands in this
// process's tracker under their own process ids), and serves the sampler: once per tick it asks
// every connected child for a sample and collects the answers that arrive within 5 ms.
//
// Threads: the parent IPC thread runs a single-threaded runtime with the accept loop and one task
// per connection; the sampler thread runs each sample request on that same runtime and waits for
// it. The children map and the map of pending replies each have their own mutex, held only for a
// swap, an insert, a removal or a refill, never both at once, never while sending or waiting.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "memory/commands.h"
#include "performance/sample.h"
#include "performance/sampler.h"
#include "util/channel.h"

namespace kestrovin::ipc::parent {

using memory::api::TrackingCommandEnum;
using performance::ProcessPerformanceSample;

// How long a sample request waits for each child's answer, counted from just before that child's
// request is sent.
inline constexpr std::chrono::milliseconds REPLY_LIMIT{5};

class ChildProcessManager final : public performance::ChildSampler {
 public:
  // Binds the socket (the IPC directory joined with "memory.sock") and starts the parent IPC
  // thread. A socket that can't be bound, a runtime that can't be built or a thread that can't
  // start is a panic. Tests that must not depend on the machine's load give a longer limit.
  static std::unique_ptr<ChildProcessManager> run_ipc_parent(const std::filesystem::path& ipc_directory,
                                                             util::Sender<TrackingCommandEnum> state_thread,
                                                             std::chrono::milliseconds reply_limit = REPLY_LIMIT);

  // Stops the runtime and waits for its thread. The process's own manager is never destroyed;
  // this is for managers made by tests and benchmarks.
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

  struct Impl;

 private:
  explicit ChildProcessManager(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process's manager: set once, at start-up in a parent process, and never destroyed. A forked
// child keeps its parent's value but never uses it (a child runs no sampler).
extern std::atomic<ChildProcessManager*> CHILD_PROCESS_MANAGER;

// Stores `manager` in CHILD_PROCESS_MANAGER (which must be unset) and makes it the sampler's way
// to the children.
void set_child_process_manager(std::unique_ptr<ChildProcessManager> manager);

}  // namespace kestrovin::ipc::parent
