#include "memory/tracker_state.h"

#include <chrono>
#include <thread>
#include <variant>

#include "core/panics.h"
#include "util/log.h"

namespace kestrovin::memory::api {

namespace {
constexpr std::string_view LOG_TARGET = "kestrovin::memory::api";
}

void FingerprintToCallstackId::register_(CallstackFingerprint fingerprint, uint32_t id) {
  auto [it, inserted] = map_.try_emplace(fingerprint, id);
  if (inserted) return;
#ifdef KESTROVIN_DEBUG
  std::optional<uint32_t> previous = it->second;
  KESTROVIN_ASSERT(!previous || *previous == id);
#endif
  it->second = id;
}

std::optional<uint32_t> FingerprintToCallstackId::get_callstack_id(const CallstackFingerprint& fingerprint) const {
  if (auto it = map_.find(fingerprint); it != map_.end()) return it->second;
  return std::nullopt;
}

// An add whose call stack is not registered yet (another thread claimed the call stack but has
// not sent its registration) is dropped; a later removal of the block then finds nothing.
void AddAllocationCommand::run(TrackerState& state) && {
  if (auto id = state.fingerprints.get_callstack_id(callstack_fingerprint))
    state.tracker.add_allocation(pid, address, size, *id);
}

void RemoveAllocationCommand::run(TrackerState& state) && { state.tracker.free_allocation(pid, address); }

void AddMmapCommand::run(TrackerState& state) && {
  if (auto id = state.fingerprints.get_callstack_id(callstack_fingerprint))
    state.tracker.add_anon_mmap(pid, address, size, *id);
}

void RemoveMmapCommand::run(TrackerState& state) && { state.tracker.free_anon_mmap(pid, address, size); }

void RemapMmapCommand::run(TrackerState& state) && {
  state.tracker.remap_anon_mmap(pid, old_address, old_size, new_address, new_size,
                                state.fingerprints.get_callstack_id(callstack_fingerprint));
}

void RegisterFunctionCommand::run(TrackerState& state) && {
  panics::failpoint("register_function_command");
  // Only the name marks the launcher's wrapper; the file it lives in plays no part.
  if (function == ENTRYPOINT_FUNCTION_NAME) state.cleanup.insert_entrypoint_function(id);
  state.tracker.functions.add_function(id, std::move(filename), std::move(function));
  state.cleanup.insert_function_linetable(id, std::move(linetable));
}

void RegisterCallstackCommand::run(TrackerState& state) && {
  uint32_t id = state.tracker.get_callstack_id(callstack);
  state.fingerprints.register_(fingerprint, id);
}

// Fingerprints, function locations and the clean-up outlive the job.
void ResetCommand::run(TrackerState& state) && { state.tracker.reset(); }

void Noop::run(TrackerState&) && {}

// A process that recorded nothing in this job took nothing out of the totals at any moment, so
// the others' waiting made no difference to what was counted.
void ProcessEndedCommand::run(TrackerState& state) && {
  if (!state.tracker.forget_process(pid) || !others_waiting) return;
  state.tracker.peak_is_lower_bound = true;
  if (held_back_by_open_files) state.tracker.peak_lower_bound_from_open_files = true;
}

void DumpCommand::run(TrackerState& state) && {
  panics::failpoint("dump_command");
  // The caller gives up the interpreter lock only after sending; a short pause lets it do so
  // before the report asks for the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (current_job) std::move(current_job)(state);
  if (auto sent = sender.send(DumpReply{}); !sent) {
    log::error(LOG_TARGET, "kestrovin: Notification of dumping to disk failed: {}", sent.error().display());
  }
}

void GetCurrentAllocatedMemoryCommand::run(TrackerState& state) && {
  // Brought up to date first, so that the peak is never below the current total.
  state.tracker.check_if_new_peak();
  AllocatedMemory reply;
  reply.current_allocated_bytes = state.tracker.get_current_allocated_bytes();
  reply.peak_allocated_bytes = state.tracker.get_peak_allocated_bytes();
  if (auto sent = sender.send(reply); !sent) {
    log::error(LOG_TARGET, "kestrovin: Notification of allocation size failed: {}", sent.error().display());
  }
}

void TrackingCommandEnum::run(TrackerState& state) && {
  std::visit([&](auto& command) { std::move(command).run(state); }, value_);
}

}  // namespace kestrovin::memory::api
