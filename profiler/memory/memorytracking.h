#pragma once
// The memory state thread's account of live memory: every sampled heap block and anonymous
// mapping of every process of the profiled tree, a byte counter per call stack, the total, and
// the per-call-stack counters at the highest total seen (the peak). Used by the state thread
// only; nothing here locks.

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "callstack/callstack.h"
#include "callstack/frame_text.h"
#include "core/panics.h"
#include "flamegraph/flamegraph.h"
#include "memory/rangemap.h"
#include "util/hash.h"
#include "util/persistent_vector.h"

namespace kestrovin::memory::memorytracking {

// The writing side, the store that the tracker owns: `cheap_clone` makes a constant-time copy
// that shares structure; `to_reader` consumes the store and yields its reader (without asking
// the interpreter: reports are written where no code of the program may run).
template <class FL>
concept WriteFunctionLocations = requires(const FL& shared, FL owned) {
  typename FL::Reader;
  { shared.cheap_clone() } -> std::same_as<FL>;
  { std::move(owned).to_reader() } -> std::same_as<typename FL::Reader>;
} && std::derived_from<typename FL::Reader, ReadFunctionLocations>;

// Gives each distinct call stack a dense id, 0, 1, 2, … in order of first sight. Ids are never
// reused or forgotten; the counter stops at the largest 32-bit value.
class CallstackInterner {
 public:
  CallstackInterner() = default;
  static CallstackInterner new_() { return CallstackInterner(); }

  template <class OnNew>
  uint32_t get_or_insert_id(const Callstack& callstack, OnNew&& on_new) {
    if (auto it = map_.find(callstack); it != map_.end()) return it->second;
    return insert(Callstack(callstack), on_new);
  }
  template <class OnNew>
  uint32_t get_or_insert_id(Callstack&& callstack, OnNew&& on_new) {
    if (auto it = map_.find(callstack); it != map_.end()) return it->second;
    return insert(std::move(callstack), on_new);
  }

  // Id to the interned call stack; the pointers live as long as the interner.
  util::HashMap<uint32_t, const Callstack*> get_reverse_map() const {
    auto reverse = util::new_hashmap<uint32_t, const Callstack*>();
    reverse.reserve(map_.size());
    for (const auto& [callstack, id] : map_) reverse.emplace(id, &callstack);
    return reverse;
  }

  size_t size() const { return map_.size(); }

 private:
  template <class OnNew>
  uint32_t insert(Callstack&& callstack, OnNew& on_new) {
    const uint32_t id = next_id_;
    if (next_id_ != std::numeric_limits<uint32_t>::max()) ++next_id_;
    map_.emplace(std::move(callstack), id);
    on_new();
    return id;
  }

  util::HashMap<Callstack, uint32_t> map_ = util::new_hashmap<Callstack, uint32_t>();
  uint32_t next_id_ = 0;
};

// One tracked heap block in 8 bytes. Sizes below 2^31 are exact; larger ones are kept as whole
// MiB (halves rounded up) with bit 31 set, and the tracker adds and subtracts the decoded size,
// so a block counts the same when recorded and when removed. Sizes beyond the code's reach
// (about 2 PiB) saturate at its largest value.
struct Allocation {
  uint32_t callstack_id = 0;
  uint32_t compressed_size = 0;

  static constexpr uint32_t LARGE = uint32_t{1} << 31;

  static constexpr Allocation new_(uint32_t callstack_id, uint64_t size) {
    if (size < LARGE) return Allocation{callstack_id, static_cast<uint32_t>(size)};
    const uint64_t rounded = size > UINT64_MAX - 0x80000 ? UINT64_MAX : size + 0x80000;
    uint64_t mib = rounded >> 20;
    if (mib > LARGE - 1) mib = LARGE - 1;
    return Allocation{callstack_id, static_cast<uint32_t>(mib) | LARGE};
  }
  constexpr uint64_t size() const {
    if ((compressed_size & LARGE) == 0) return compressed_size;
    return static_cast<uint64_t>(compressed_size & ~LARGE) * 1'048'576;
  }
  friend constexpr bool operator==(const Allocation&, const Allocation&) = default;
};

// The one-shot callable returned by `combine_callstacks`: call it once, as an rvalue; it turns
// the store's copy into a reader (which may take the interpreter lock).
template <class FL>
class CombinedCallstacks {
 public:
  using Data = util::HashMap<Callstack, uint64_t>;
  using Result = flamegraph::FlamegraphCallstacks<Data, typename FL::Reader>;

  CombinedCallstacks(Data data, FL functions, const flamegraph::CallstackCleaner& cleaner)
      : data_(std::move(data)), functions_(std::move(functions)), cleaner_(&cleaner) {}

  Result operator()() && { return Result(std::move(data_), std::move(functions_).to_reader(), *cleaner_); }

 private:
  Data data_;
  FL functions_;
  const flamegraph::CallstackCleaner* cleaner_;
};

template <WriteFunctionLocations FL>
class AllocationTracker {
 public:
  explicit AllocationTracker(FL functions_) : functions(std::move(functions_)) {}
  static AllocationTracker new_(FL functions_) { return AllocationTracker(std::move(functions_)); }

  uint64_t get_current_allocated_bytes() const { return current_allocated_bytes; }
  uint64_t get_peak_allocated_bytes() const { return peak_allocated_bytes; }

  uint32_t get_callstack_id(const Callstack& callstack) {
    return interner.get_or_insert_id(callstack, [this] { current_memory_usage.push_back(0); });
  }

  void add_allocation(ProcessUid pid, uint64_t address, uint64_t size, uint32_t callstack_id) {
    known_id(callstack_id);
    const Allocation record = Allocation::new_(callstack_id, size);
    auto& blocks = process_allocations(pid);
    if (auto it = blocks.find(address); it != blocks.end()) {
      // The old block's removal was never reported; count it as freed here.
      check_if_new_peak();
      remove_memory_usage(it->second.callstack_id, it->second.size());
      it->second = record;
    } else {
      blocks.emplace(address, record);
    }
    add_memory_usage(callstack_id, record.size());
  }

  void free_allocation(ProcessUid pid, uint64_t address) {
    check_if_new_peak();
    auto& blocks = process_allocations(pid);
    auto it = blocks.find(address);
    if (it == blocks.end()) return;  // unsampled, or recorded before the last reset
    const Allocation record = it->second;
    blocks.erase(it);
    remove_memory_usage(record.callstack_id, record.size());
  }

  void add_anon_mmap(ProcessUid pid, uint64_t address, uint64_t size, uint32_t callstack_id) {
    known_id(callstack_id);
    current_anon_mmaps[pid].add(address, size, callstack_id);
    add_memory_usage(callstack_id, size);
  }

  void free_anon_mmap(ProcessUid pid, uint64_t address, uint64_t size) {
    check_if_new_peak();
    for (const auto& [callstack_id, bytes] : current_anon_mmaps[pid].remove(address, size)) {
      remove_memory_usage(callstack_id, bytes);
    }
  }

  // A range that mremap moved or resized: the old range goes as an unmapping would, so does
  // anything still recorded where the new range now lies (the kernel put the moved pages there),
  // and the new range is charged to `callstack_id` only when the old one covered recorded
  // mappings; file mappings and mappings nobody recorded stay out. Without a call-stack id (its
  // registration never arrived) only the removals happen.
  void remap_anon_mmap(ProcessUid pid, uint64_t old_address, uint64_t old_size, uint64_t new_address,
                       uint64_t new_size, std::optional<uint32_t> callstack_id) {
    check_if_new_peak();
    auto& ranges = current_anon_mmaps[pid];
    bool recorded = false;
    for (const auto& [id, bytes] : ranges.remove(old_address, old_size)) {
      remove_memory_usage(id, bytes);
      recorded = true;
    }
    for (const auto& [id, bytes] : ranges.remove(new_address, new_size)) remove_memory_usage(id, bytes);
    if (recorded && callstack_id) add_anon_mmap(pid, new_address, new_size, *callstack_id);
  }

  // A process of the tree has ended: what it still held (it exited without freeing, or was
  // killed) is no longer live. Its blocks and mappings leave the current totals; the peak they
  // were part of stays. Call stacks and functions stay registered: other processes share them.
  // True when the process had records of this job (it was counted at some moment).
  bool forget_process(ProcessUid pid) {
    check_if_new_peak();
    bool known = false;
    if (auto blocks = current_allocations.find(pid); blocks != current_allocations.end()) {
      for (const auto& [address, record] : blocks->second) remove_memory_usage(record.callstack_id, record.size());
      current_allocations.erase(blocks);
      known = true;
    }
    if (auto ranges = current_anon_mmaps.find(pid); ranges != current_anon_mmaps.end()) {
      for (const auto& [range, callstack_id] : ranges->second.entries()) remove_memory_usage(callstack_id, range.size());
      current_anon_mmaps.erase(ranges);
      known = true;
    }
    return known;
  }

  // Every removal is preceded by this check and the totals are read right after one, so the
  // snapshot taken here is the highest total the tracked memory ever reached. The snapshot is a
  // constant-time persistent copy.
  void check_if_new_peak() {
    if (current_allocated_bytes > peak_allocated_bytes) {
      peak_allocated_bytes = current_allocated_bytes;
      peak_memory_usage = current_memory_usage;
    }
  }

  // The call stacks worth drawing with their bytes, at the peak or now; a one-shot callable
  // (`CombinedCallstacks`) yields them with the store's reader and the given cleaner, which
  // must outlive the result.
  CombinedCallstacks<FL> combine_callstacks(bool peak, const flamegraph::CallstackCleaner& cleaner) {
    if (peak) check_if_new_peak();
    const util::PersistentVector<uint64_t>& usage = peak ? peak_memory_usage : current_memory_usage;
    std::vector<std::pair<uint32_t, uint64_t>> by_id;
    by_id.reserve(usage.size());
    uint64_t total = 0;
    usage.for_each([&](size_t id, uint64_t bytes) {
      total = bytes > UINT64_MAX - total ? UINT64_MAX : total + bytes;
      by_id.emplace_back(static_cast<uint32_t>(id), bytes);
    });
    const auto reverse = interner.get_reverse_map();
    auto data = util::new_hashmap<Callstack, uint64_t>();
    for (const auto& [id, bytes] : flamegraph::filter_to_useful_callstacks(by_id, total)) {
      if (auto it = reverse.find(id); it != reverse.end()) data.emplace(*it->second, bytes);
    }
    return CombinedCallstacks<FL>(std::move(data), functions.cheap_clone(), cleaner);
  }

  // Starts a job's account afresh; call-stack ids and function locations stay.
  void reset() {
    current_allocations.clear();
    current_anon_mmaps.clear();
    util::PersistentVector<uint64_t> zeros;
    for (size_t i = 0; i < current_memory_usage.size(); ++i) zeros.push_back(0);
    current_memory_usage = std::move(zeros);
    peak_memory_usage = util::PersistentVector<uint64_t>();
    current_allocated_bytes = 0;
    peak_allocated_bytes = 0;
    peak_is_lower_bound = false;
    peak_lower_bound_from_open_files = false;
#ifdef KESTROVIN_DEBUG
    validate();
#endif
  }

#ifdef KESTROVIN_DEBUG
  // The bookkeeping invariants; the first one holds right after a peak check.
  void validate() const {
    const AllocationTracker& self = *this;  // the assertion messages name the fields this way
    KESTROVIN_ASSERT(self.peak_allocated_bytes >= self.current_allocated_bytes);
    uint64_t recorded = 0;
    for (const auto& [pid, blocks] : current_allocations) {
      for (const auto& [address, record] : blocks) recorded += record.size();
    }
    for (const auto& [pid, ranges] : current_anon_mmaps) recorded += ranges.size();
    if (recorded != current_allocated_bytes) {
      panic(std::to_string(recorded) + " != " + std::to_string(current_allocated_bytes));
    }
    KESTROVIN_ASSERT(sum(self.current_memory_usage) == self.current_allocated_bytes);
    KESTROVIN_ASSERT(sum(self.peak_memory_usage) == self.peak_allocated_bytes);
  }
#endif

  std::map<ProcessUid, util::HashMap<uint64_t, Allocation>> current_allocations;
  std::map<ProcessUid, rangemap::RangeMap<uint32_t>> current_anon_mmaps;
  FL functions;
  CallstackInterner interner;
  util::PersistentVector<uint64_t> current_memory_usage;
  util::PersistentVector<uint64_t> peak_memory_usage;
  uint64_t current_allocated_bytes = 0;
  uint64_t peak_allocated_bytes = 0;
  // Some of the tree's memory may have gone uncounted at the moment of the peak (a process was
  // forgotten while others had not been heard from yet): the true peak may be higher.
  bool peak_is_lower_bound = false;
  // What held back the children that may be missing: the limit of open files, at least once (a
  // higher one would have counted more of them at once); otherwise the channel's own most
  // connections.
  bool peak_lower_bound_from_open_files = false;

 private:
#ifdef KESTROVIN_DEBUG
  static uint64_t sum(const util::PersistentVector<uint64_t>& v) {
    uint64_t total = 0;
    v.for_each([&](size_t, uint64_t x) { total += x; });
    return total;
  }
#endif

  util::HashMap<uint64_t, Allocation>& process_allocations(ProcessUid pid) {
    auto it = current_allocations.find(pid);
    if (it == current_allocations.end()) {
      it = current_allocations.emplace(pid, util::new_hashmap<uint64_t, Allocation>()).first;
    }
    return it->second;
  }

  void add_memory_usage(uint32_t callstack_id, uint64_t bytes) {
    current_allocated_bytes = saturating_add(current_allocated_bytes, bytes);
    current_memory_usage.set(callstack_id, saturating_add(current_memory_usage[callstack_id], bytes));
  }
  void remove_memory_usage(uint32_t callstack_id, uint64_t bytes) {
    current_allocated_bytes = current_allocated_bytes > bytes ? current_allocated_bytes - bytes : 0;
    const uint64_t now = current_memory_usage[callstack_id];
    current_memory_usage.set(callstack_id, now > bytes ? now - bytes : 0);
  }
  // Every id comes from get_callstack_id, which gives it its counter; anything else is a fault
  // of the caller, stopped before it can make the counters disagree.
  void known_id(uint32_t callstack_id) const {
    KESTROVIN_ASSERT(callstack_id < current_memory_usage.size());
  }
  static uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
};

}  // namespace kestrovin::memory::memorytracking
