#pragma once
// The child side of the channel. A profiled child runs no state thread of its own: its tracking
// commands go into a local queue, and the child IPC thread connects to the parent's socket,
// forwards every queued command to the parent and answers the parent's sample requests with a
// sample of this process. At exit an `atexit` handler closes the queue and waits up to
// 1,000 × 1 ms for what is left to go out.
//
// Threads, all of the profiler's own, in a descriptor table of the IPC thread's own that holds
// every descriptor of the channel: the IPC thread runs a single-threaded runtime with the
// forwarding loop, the command loop and one task per request; a reader waits on the local queue
// and hands its commands, encoded as frames, to the forwarding loop in batches (at most two at a
// time, so the queue, not the runtime, holds what the socket can't take yet); a worker takes the
// samples, so forwarding goes on while one is taken. Forwarding and answers share the
// connection's sending half one whole send at a time, so their frames never interleave.

#include <atomic>
#include <filesystem>
#include <functional>

#include "memory/commands.h"
#include "performance/sample.h"
#include "util/channel.h"
#include "util/result.h"

namespace kestrovin::ipc::child {

using memory::api::TrackingCommandEnum;

// What the child side needs from the rest of the process; tests and benchmarks give their own.
struct ChildHooks {
  // Takes the sample that answers one request (default: a sample of this process). A throw is a
  // panic, and that request gets no answer.
  std::function<performance::ProcessPerformanceSample()> take_sample;
  // Runs on the IPC thread when forwarding stops for a reason other than the queue's end: the
  // parent could not be reached, has closed the connection, or the connection failed. Nothing
  // would ever send what is queued from then on, so start-up stops the process's profiling here.
  std::function<void()> forwarding_lost;
};

// Starts the child IPC thread (detached, never joined), which owns `queue` and sets `finished`
// (release) once forwarding has stopped, whatever the outcome. Returns once that thread has made
// the channel's descriptors and started its helpers (connecting comes after). `finished` must
// outlive the process's threads (it sits in a static that is never destroyed).
Result<void> run_ipc_child(std::filesystem::path ipc_directory, util::Receiver<TrackingCommandEnum> queue,
                           std::atomic<bool>& finished, ChildHooks hooks = {});

// Asks the interpreter to run, as a pending call, the registration of `clear_child_ipc_queue`
// (module `_kestrovin_child_ipc`) with `atexit`.
void register_shutdown_hook();

}  // namespace kestrovin::ipc::child
