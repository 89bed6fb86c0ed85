#pragma once
// The handle to the memory state thread. All memory bookkeeping of a process tree happens on one
// thread of the top-level parent; every other thread reaches it only by sending tracking
// commands through this handle. In a child the handle sends into the child's local queue, which
// the child IPC thread forwards to the parent.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "configuration.h"
#include "fork/safe_lazy.h"
#include "memory/callstack.h"
#include "memory/commands.h"
#include "memory/thread_state.h"
#include "panics.h"
#include "python/linetable.h"
#include "util/channel.h"

namespace kestrovin::memory::api {

using memory::thread_state::NoTracking;

class SendToStateThread {
 public:
  explicit SendToStateThread(panics::ProfilingBroken& broken) : broken_(&broken) {}
  SendToStateThread(const SendToStateThread&) = delete;
  SendToStateThread& operator=(const SendToStateThread&) = delete;

  // Parent: creates the command channel and starts the state thread. Child: takes the
  // configuration's local-queue sender. Does nothing unless not started yet.
  void start_thread(const configuration::Configuration& config);
  util::Sender<TrackingCommandEnum> get_sender();
  bool is_tracking();

  // Tracking operations; each catches its own panics and never reports failure to its caller.
  void add_allocation(const NoTracking& guard, uint64_t address, uint64_t size) noexcept;
  void remove_allocation(const NoTracking& guard, uint64_t address) noexcept;
  void add_mmap(const NoTracking& guard, uint64_t address, uint64_t length) noexcept;
  void remove_mmap(const NoTracking& guard, uint64_t address, uint64_t length) noexcept;
  void register_function(const NoTracking& guard, memorytracking::FunctionId id, std::string filename,
                         std::string function, python::Linetable linetable) noexcept;
  void register_callstack(const NoTracking& guard, uint64_t hash1, uint64_t hash2,
                          memorytracking::Callstack callstack) noexcept;
  void reset(const NoTracking& guard) noexcept;
  // Sends the finished job for its report and waits for it (interpreter lock released).
  void dump(const NoTracking& guard, job::CurrentJob current_job) noexcept;
  std::optional<AllocatedMemory> get_current_allocated_memory(const NoTracking& guard);

  // Marks profiling broken, stops tracking on the calling thread for good, cuts the flow.
  void abort_profiling();
  // Cuts the flow; in a child, waits up to 1,000 × 1 ms for the forwarder to finish.
  void shutdown();

  // Returns false only when a send failed.
  bool try_send(const NoTracking& guard, TrackingCommandEnum command);
  // Waits in 10 ms steps, up to `limit_ms`, checking that the state thread is still there.
  template <class T>
  std::optional<T> wait_for_recv(util::ReplyReceiver<T>& receiver, uint64_t limit_ms);

 private:
  enum class State { NotStarted, Started, Stopped };
  bool state_thread_gone();
  void send_addition(const NoTracking& guard, bool mmap, uint64_t address, uint64_t size) noexcept;

  panics::ProfilingBroken* broken_;
  std::mutex mutex_;
  State state_ = State::NotStarted;
  std::optional<util::Sender<TrackingCommandEnum>> sender_;
};

// The body of the state thread: runs every command against the tracker state, in channel order,
// until every sender is gone.
void run_parent_state_thread(util::Receiver<TrackingCommandEnum> receiver);

KESTROVIN_DECLARE_REBUILDABLE_STATIC(SendToStateThread, UPDATE_STATE);
KESTROVIN_DECLARE_REBUILDABLE_STATIC(memorytracking::ProcessUid, PID);

}  // namespace kestrovin::memory::api
