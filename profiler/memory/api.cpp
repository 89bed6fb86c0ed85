/*
 * Implements the handle through which threads send tracking commands to the memory state thread,
 * together with that thread's loop. Each tracking operation wraps its work in catch_panics and
 * hands a command to try_send. try_send queues it under the handle's mutex via send_locked and, on
 * failure, calls abort_profiling once the mutex is released. Additions first take the current call
 * stack's fingerprint, a step that also notices broken profiling. Report requests send a reply
 * channel and poll it through wait_for_recv with the interpreter lock released.
 */
#include "memory/api.h"

#include <cxxabi.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>

#include "memory/tracker_state.h"
#include "native_thread/native_thread.h"
#include "pyapi/pyapi.h"
#include "python/announce.h"
#include "python/current_fingerprint.h"
#include "util/log.h"

namespace kestrovin::memory::api {

namespace {

constexpr const char* TARGET = "kestrovin::memory::api";

SendToStateThread build_update_state() { return SendToStateThread(panics::PROFILING_BROKEN); }
// The process id is captured when PID is built and narrowed to 32 bits.
memorytracking::ProcessUid build_pid() { return memorytracking::ProcessUid{static_cast<uint32_t>(getpid())}; }
ChildQueue build_child_queue() { return ChildQueue(); }

// Runs a tracking operation; whatever it throws becomes a panic (a panic has already run the
// hook, anything else, such as running out of memory, runs it now), so profiling is marked
// broken and the allocator hooks never see an exception. The unwind that ends the thread (a
// report's wait takes the interpreter lock back, which ends a thread once the interpreter
// finalises) passes.
template <class F>
KESTROVIN_LETS_THREAD_END void catch_panics(F&& body) {
  try {
    body();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    panics::panic_from_current_exception();
  }
}

}  // namespace

// The handle, the process id and the child queue are built on demand by the functions above.
KESTROVIN_DEFINE_REBUILDABLE_STATIC(SendToStateThread, UPDATE_STATE, build_update_state, 40);
KESTROVIN_DEFINE_REBUILDABLE_STATIC(memorytracking::ProcessUid, PID, build_pid, 30);
KESTROVIN_DEFINE_REBUILDABLE_STATIC(ChildQueue, CHILD_QUEUE, build_child_queue, 100);

ChildQueue::ChildQueue() : ChildQueue(util::unbounded<TrackingCommandEnum>()) {}

ChildQueue::ChildQueue(Ends ends) : sender(std::move(ends.first)), receiver(std::move(ends.second)) {}

namespace {

// What the Python layer meets for the first time goes to the state thread through this
// process's handle.
class AnnounceToStateThread final : public python::Announcements {
 public:
  void register_function(const NoTracking& guard, memorytracking::FunctionId id, std::string filename,
                         std::string function, python::Linetable linetable) noexcept override {
    UPDATE_STATE->register_function(guard, id, std::move(filename), std::move(function), std::move(linetable));
  }
  void register_callstack(const NoTracking& guard, python::CallstackFingerprint fingerprint,
                          memorytracking::Callstack callstack) noexcept override {
    UPDATE_STATE->register_callstack(guard, fingerprint.hash1, fingerprint.hash2, std::move(callstack));
  }
};

// constinit makes the object ready before any dynamic initialiser runs, so installing its address
// at load time cannot see it unconstructed.
constinit AnnounceToStateThread ANNOUNCE_TO_STATE_THREAD;

// Installed when the library loads, before start-up can announce anything.
[[maybe_unused]] const bool ANNOUNCEMENTS_INSTALLED = (python::set_announcements(&ANNOUNCE_TO_STATE_THREAD), true);

}  // namespace

bool SendToStateThread::send_locked(TrackingCommandEnum command) {
  // Before start and after stop the command is dropped and counted as sent, so the caller neither
  // logs nor aborts.
  if (state_ != State::Started) return true;
  panics::failpoint("api_try_send");
  // Only what a caller waits on needs the state thread at once; the rest rides in its next batch.
  if (command.awaits_reply()) return sender_->send(std::move(command)).has_value();
  return sender_->send_batched(std::move(command)).has_value();
}

void SendToStateThread::send_failed() {
  log::error(TARGET, "Sending to kestrovin state thread failed \"{}\", stopping tracking.",
             util::SendError<int>::debug());
  abort_profiling();
}

bool SendToStateThread::try_send(const NoTracking&, TrackingCommandEnum command) {
  bool sent;
  {
    std::lock_guard lock(mutex_);
    sent = send_locked(std::move(command));
  }
  // send_failed ends in abort_profiling, which locks mutex_ again. A std::mutex is not recursive,
  // so this must happen after the scope above has released it.
  if (!sent) send_failed();
  return sent;
}

std::optional<CallstackFingerprint> SendToStateThread::addition_fingerprint(const NoTracking& guard) noexcept {
  // Once profiling is broken, the first addition to notice it also cuts the flow and stops
  // tracking on this thread.
  if (broken_->is_broken()) {
    catch_panics([&] { abort_profiling(); });
    return std::nullopt;
  }
  std::optional<CallstackFingerprint> fingerprint;
  catch_panics([&] { fingerprint = python::get_current_thread_callstack_fingerprint(guard); });
  return fingerprint;
}

void SendToStateThread::send_addition(const NoTracking& guard, bool mmap, uint64_t address, uint64_t size) noexcept {
  std::optional<CallstackFingerprint> fingerprint = addition_fingerprint(guard);
  if (!fingerprint) return;
  catch_panics([&] {
    // PID is read inside catch_panics, so a failure while building it becomes a panic rather than
    // escaping the noexcept function.
    memorytracking::ProcessUid pid = *PID;
    if (mmap)
      try_send(guard, AddMmapCommand{pid, *fingerprint, address, size});
    else
      try_send(guard, AddAllocationCommand{pid, *fingerprint, address, size});
  });
}

void SendToStateThread::add_allocation(const NoTracking& guard, uint64_t address, uint64_t size) noexcept {
  send_addition(guard, false, address, size);
}

void SendToStateThread::add_mmap(const NoTracking& guard, uint64_t address, uint64_t length) noexcept {
  send_addition(guard, true, address, length);
}

void SendToStateThread::remove_allocation(const NoTracking& guard, uint64_t address) noexcept {
  // Removals need no fingerprint. After a stop, send_locked simply drops them.
  catch_panics([&] { try_send(guard, RemoveAllocationCommand{*PID, address}); });
}

void SendToStateThread::remove_mmap(const NoTracking& guard, uint64_t address, uint64_t length) noexcept {
  catch_panics([&] { try_send(guard, RemoveMmapCommand{*PID, address, length}); });
}

void SendToStateThread::register_function(const NoTracking& guard, memorytracking::FunctionId id, std::string filename,
                                          std::string function, python::Linetable linetable) noexcept {
  catch_panics([&] {
    try_send(guard, RegisterFunctionCommand{id, std::move(filename), std::move(function), std::move(linetable)});
  });
}

void SendToStateThread::register_callstack(const NoTracking& guard, uint64_t hash1, uint64_t hash2,
                                           memorytracking::Callstack callstack) noexcept {
  catch_panics([&] {
    try_send(guard, RegisterCallstackCommand{python::CallstackFingerprint{hash1, hash2}, std::move(callstack)});
  });
}

void SendToStateThread::reset(const NoTracking& guard) noexcept {
  catch_panics([&] { try_send(guard, ResetCommand{}); });
}

bool SendToStateThread::state_thread_gone() {
  std::lock_guard lock(mutex_);
  // A disconnected sender means the receiving end is gone. This only counts while started, so a
  // deliberate stop is not mistaken for a lost state thread.
  return state_ == State::Started && sender_->is_disconnected();
}

template <class T>
std::optional<T> SendToStateThread::wait_for_recv(util::ReplyReceiver<T>& receiver, uint64_t limit_ms) {
  panics::failpoint("wait_for_recv");
  uint64_t waited = 0;
  while (true) {
    if (state_thread_gone()) {
      abort_profiling();
      return std::nullopt;
    }
    auto reply = receiver.recv_timeout(std::chrono::milliseconds(10));
    if (reply) return std::move(*reply);
    // A disconnected reply channel means the state thread dropped the reply sender without
    // answering, so waiting longer cannot help.
    if (reply.error() == util::RecvTimeoutError::Disconnected) return std::nullopt;
    // The counter adds 10 per timed-out wait and saturates near UINT64_MAX. With a limit of
    // 300,000 it gives up after 30,001 timeouts, at 300,010 ms.
    waited = waited > UINT64_MAX - 10 ? UINT64_MAX : waited + 10;
    if (waited > limit_ms) return std::nullopt;
  }
}

void SendToStateThread::dump(const NoTracking& guard, JobReport current_job) {
  catch_panics([&] {
    panics::failpoint("dump_svgs");
    auto [reply_sender, reply_receiver] = util::reply_channel<DumpReply>();
    if (!try_send(guard, DumpCommand{std::move(current_job), std::move(reply_sender)})) return;
    // The state thread takes the interpreter lock while it writes the report.
    std::optional<pyapi::Gil> gil;
    // Taking the lock first, when the interpreter is up, gives ReleaseGil a lock to drop. The wait
    // below then runs without it, so the state thread can take it to write the report. The reply
    // itself is ignored.
    if (Py_IsInitialized()) gil.emplace();
    pyapi::ReleaseGil released;
    (void)wait_for_recv(reply_receiver, 300000);
  });
}

// Unlike dump, this is not wrapped in catch_panics, and it waits at most 10,000 ms for the
// figures.
std::optional<AllocatedMemory> SendToStateThread::get_current_allocated_memory(const NoTracking& guard) {
  auto [reply_sender, reply_receiver] = util::reply_channel<AllocatedMemory>();
  if (!try_send(guard, GetCurrentAllocatedMemoryCommand{std::move(reply_sender)})) return std::nullopt;
  std::optional<pyapi::Gil> gil;
  if (Py_IsInitialized()) gil.emplace();
  pyapi::ReleaseGil released;
  return wait_for_recv(reply_receiver, 10000);
}

void SendToStateThread::abort_profiling() {
  // The broken flag is set before the sender is cut, so additions racing with the abort see it in
  // addition_fingerprint and stop there.
  broken_->set_broken();
  NoTracking::forever(thread_state::prevent_tracking());
  std::optional<util::Sender<TrackingCommandEnum>> dropped;
  {
    std::lock_guard lock(mutex_);
    state_ = State::Stopped;
    // The sender is moved into a local, so it is destroyed only when the function returns, after
    // the mutex is released.
    dropped = std::exchange(sender_, std::nullopt);
  }
}

void SendToStateThread::shutdown() {
  auto guard = thread_state::prevent_tracking();
  {
    std::lock_guard lock(mutex_);
    state_ = State::Stopped;
    sender_.reset();  // in a child: the forwarder sees the queue end once it has sent what is left
  }
  if (configuration::CONFIGURATION->is_child()) {
    const ChildQueue& queue = *CHILD_QUEUE;
    // The child waits at most 1,000 sleeps of 1 ms for the IPC thread to set `finished`. The
    // parent returns at once.
    for (int sleeps = 0; !queue.finished.load(std::memory_order_acquire) && sleeps < 1000; ++sleeps) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void SendToStateThread::start_thread(const configuration::Configuration& config) {
  std::lock_guard lock(mutex_);
  // A repeated start, or a start after shutdown, does nothing.
  if (state_ != State::NotStarted) return;
  if (config.is_child()) {
    ChildQueue& queue = *CHILD_QUEUE;
    std::optional<util::Sender<TrackingCommandEnum>> taken;
    {
      // The queue's mutex is taken while the handle's is held, matching the lock order stated for
      // ChildQueue.
      std::lock_guard slot_lock(queue.mutex);
      taken = std::exchange(queue.sender, std::nullopt);
    }
    // Taking the sender leaves the slot empty. If the slot was already empty, the handle stays
    // NotStarted and tracking never begins.
    if (taken) {
      sender_ = std::move(taken);
      state_ = State::Started;
    } else {
      std::fputs("=Kestrovin= No IPC sender; this is a bug in memory profiling startup, email support@kestrovin.dev\n",
                 stderr);
    }
    return;
  }
  // The handle keeps the sending end. The receiving end moves into the new thread, whose loop ends
  // once every sender is gone.
  auto [sender, receiver] = util::unbounded<TrackingCommandEnum>();
  sender_ = std::move(sender);
  state_ = State::Started;
  auto started = native_thread::spawn_own_thread(
      "", [receiver = std::move(receiver)]() mutable { run_parent_state_thread(std::move(receiver)); });
  if (!started) panic("Failed to start the memory state thread: " + started.error().display());
}

util::Sender<TrackingCommandEnum> SendToStateThread::get_sender() {
  std::lock_guard lock(mutex_);
  if (state_ == State::Started) return *sender_;
  auto [sender, receiver] = util::unbounded<TrackingCommandEnum>();
  return std::move(sender);  // its receiver is gone: every send fails
}

bool SendToStateThread::is_tracking() {
  std::lock_guard lock(mutex_);
  return state_ == State::Started;
}

void run_parent_state_thread(util::Receiver<TrackingCommandEnum> receiver) {
  // The state thread's own allocations are never tracked, so bookkeeping never sends commands to
  // itself.
  NoTracking::forever(thread_state::prevent_tracking());
  panics::failpoint("run_state_thread");
  auto state = std::make_unique<TrackerState>();
  [[maybe_unused]] const bool trace = configuration::CONFIGURATION->trace;
  std::deque<TrackingCommandEnum> batch;
  // recv_batch fills `batch` and returns false once the channel is closed and drained, which ends
  // the thread.
  while (receiver.recv_batch(batch, STATE_THREAD_GATHER_TIME, STATE_THREAD_BATCH_LIMIT)) {
    for (; !batch.empty(); batch.pop_front()) {  // each command is dropped right after it ran
      TrackingCommandEnum& command = batch.front();
#ifdef KESTROVIN_DEBUG
      if (trace) {
        std::string line = "COMMAND: " + command.debug() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      }
#endif
      std::move(command).run(*state);
#ifdef KESTROVIN_DEBUG
      // The tracker's invariants hold after every command (the peak one right after a check).
      state->tracker.check_if_new_peak();
      state->tracker.validate();
#endif
    }
  }
}

}  // namespace kestrovin::memory::api
