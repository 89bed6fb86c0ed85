#pragma once
// What the memory state thread owns and runs every tracking command against: the allocation
// tracker, the mapping from call-stack fingerprints to the tracker's call-stack ids, and the
// call-stack clean-up. Built empty when the state thread starts, used by it alone, no locks.

#include <cstdint>
#include <optional>

#include "callstack/fingerprint.h"
#include "memory/commands.h"
#include "memory/function_locations.h"
#include "memory/memorytracking.h"
#include "util/hash.h"

namespace kestrovin::memory::api {

using Tracker = memorytracking::AllocationTracker<HashingFunctionLocations>;

// Producers know call stacks only by their fingerprints. Entries are added or replaced, never
// removed, and survive a reset: the tracker keeps its call-stack ids across jobs and each
// process announces a call stack only once in its life.
class FingerprintToCallstackId {
 public:
  // Stores `id` for `fingerprint`. The same call stack always gets the same id from the
  // tracker, so a different id for a known fingerprint is an internal fault (checked in the
  // debug build; the release build keeps the new id).
  void register_(CallstackFingerprint fingerprint, uint32_t id);
  std::optional<uint32_t> get_callstack_id(const CallstackFingerprint& fingerprint) const;
  size_t size() const { return map_.size(); }

 private:
  util::HashMap<CallstackFingerprint, uint32_t> map_ = util::new_hashmap<CallstackFingerprint, uint32_t>();
};

struct TrackerState {
  Tracker tracker{HashingFunctionLocations::new_()};
  FingerprintToCallstackId fingerprints;
  CallstackCleanup cleanup;

  static TrackerState new_() { return TrackerState(); }
};

}  // namespace kestrovin::memory::api
