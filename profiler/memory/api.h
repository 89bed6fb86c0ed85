#pragma once
// The handle to the memory state thread. All memory bookkeeping of a process tree happens on one
// thread of the top-level parent; every other thread reaches it only by sending tracking
// commands through this handle. In a child the handle sends into the child's local queue, which
// the child IPC thread forwards to the parent.

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "callstack/callstack.h"
#include "callstack/linetable.h"
#include "core/configuration.h"
#include "core/panics.h"
#include "core/safe_lazy.h"
#include "core/thread_state.h"
#include "memory/commands.h"
#include "util/channel.h"

namespace kestrovin::memory::api {

using memory::thread_state::NoTracking;

class SendToStateThread {
 public:
  explicit SendToStateThread(panics::ProfilingBroken& broken) : broken_(&broken) {}
  SendToStateThread(const SendToStateThread&) = delete;
  SendToStateThread& operator=(const SendToStateThread&) = delete;

  // Parent: creates the command channel and starts the state thread. Child: takes the sender
  // of the child's local queue (CHILD_QUEUE). Does nothing unless not started yet.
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
  // The two operations below make a call that may give memory back to the system with the
  // handle's mutex held, and queue the report of what it gave back before letting the mutex go:
  // no other thread can report a reuse of that memory first, and a call that failed reports
  // nothing, since its memory is still in use. Each returns the call's result; `call` must not
  // send through this handle.
  //
  // realloc of a block that may be sampled: `call()` reallocates; when `released(result)` says
  // the old block is gone (moved, resized or freed), its removal is queued.
  template <class Call, class Released>
  auto remove_allocation_around(const NoTracking& guard, uint64_t address, Call&& call, Released&& released) noexcept;
  // mremap: a successful `call()` queues a `RemapMmapCommand` charged to the current call stack
  // (like `add_mmap`, nothing once profiling is broken).
  template <class Call>
  void* remap_mmap(const NoTracking& guard, uint64_t old_address, uint64_t old_size, uint64_t new_size,
                   Call&& call) noexcept;

  // Sends the finished job for its report and waits for it (interpreter lock released). Failures
  // become a panic; only the end of the thread, as it takes the interpreter lock back, unwinds.
  void dump(const NoTracking& guard, JobReport current_job);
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
  // The current call stack's fingerprint for an addition; none once profiling is broken (the
  // flow is then cut) or when it could not be made.
  std::optional<CallstackFingerprint> addition_fingerprint(const NoTracking& guard) noexcept;
  // With the mutex held: queues `command` when started (dropping it otherwise); false when the
  // send failed. The debug failpoint may panic here.
  bool send_locked(TrackingCommandEnum command);
  // After a failed send, with the mutex released: the error line, then `abort_profiling`.
  void send_failed();
  template <class Call, class Report>
  auto call_and_report(Call& call, Report& report) noexcept;

  panics::ProfilingBroken* broken_;
  std::mutex mutex_;
  State state_ = State::NotStarted;
  std::optional<util::Sender<TrackingCommandEnum>> sender_;
};

// A child's local tracking-command queue: the handle takes the sending end (once) when it starts;
// the child IPC thread reads the receiving end and forwards what arrives to the parent.
struct ChildQueue {
  using Ends = std::pair<util::Sender<TrackingCommandEnum>, util::Receiver<TrackingCommandEnum>>;
  ChildQueue();
  explicit ChildQueue(Ends ends);

  std::mutex mutex;  // guards `sender`; taken after the handle's own mutex
  std::optional<util::Sender<TrackingCommandEnum>> sender;
  util::Receiver<TrackingCommandEnum> receiver;
  // Set by the child IPC thread when its forwarding loop ends; polled by the child's shutdown.
  std::atomic<bool> finished{false};
};

// The body of the state thread: runs every command against the tracker state, in channel order,
// until every sender is gone. It takes the commands in batches: once woken, it gathers for up
// to the gather time or the batch limit, so a steady stream of commands costs one wake-up per
// batch instead of one per command. A command that a caller waits on ends the gathering at once.
inline constexpr std::chrono::milliseconds STATE_THREAD_GATHER_TIME{20};
inline constexpr size_t STATE_THREAD_BATCH_LIMIT = 512;
void run_parent_state_thread(util::Receiver<TrackingCommandEnum> receiver);

KESTROVIN_DECLARE_REBUILDABLE_STATIC(SendToStateThread, UPDATE_STATE);
KESTROVIN_DECLARE_REBUILDABLE_STATIC(memorytracking::ProcessUid, PID);
KESTROVIN_DECLARE_REBUILDABLE_STATIC(ChildQueue, CHILD_QUEUE);

// ---- implementation of the templates above ----------------------------------------------------

template <class Call, class Report>
auto SendToStateThread::call_and_report(Call& call, Report& report) noexcept {
  std::unique_lock lock(mutex_);
  if (state_ != State::Started) {
    lock.unlock();
    return call();
  }
  auto result = call();
  bool failed = false;
  std::exception_ptr error;
  try {
    if (std::optional<TrackingCommandEnum> command = report(result)) failed = !send_locked(std::move(*command));
  } catch (...) {
    error = std::current_exception();
  }
  lock.unlock();
  // The panic hook and the failure log run with the mutex released, as for every other send.
  try {
    if (error) std::rethrow_exception(error);
    if (failed) send_failed();
  } catch (...) {
    panics::panic_from_current_exception();
  }
  return result;
}

template <class Call, class Released>
auto SendToStateThread::remove_allocation_around(const NoTracking&, uint64_t address, Call&& call,
                                                 Released&& released) noexcept {
  auto report = [&](const auto& result) -> std::optional<TrackingCommandEnum> {
    if (!released(result)) return std::nullopt;
    return RemoveAllocationCommand{*PID, address};
  };
  return call_and_report(call, report);
}

template <class Call>
void* SendToStateThread::remap_mmap(const NoTracking& guard, uint64_t old_address, uint64_t old_size,
                                    uint64_t new_size, Call&& call) noexcept {
  std::optional<CallstackFingerprint> fingerprint = addition_fingerprint(guard);
  if (!fingerprint) return call();
  auto report = [&](void* result) -> std::optional<TrackingCommandEnum> {
    if (result == MAP_FAILED) return std::nullopt;
    return RemapMmapCommand{*PID, *fingerprint, old_address, old_size, reinterpret_cast<uint64_t>(result), new_size};
  };
  return call_and_report(call, report);
}

}  // namespace kestrovin::memory::api
